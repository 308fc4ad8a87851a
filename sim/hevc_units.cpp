/*
 * Splits an HEVC Annex-B stream into NAL units at 00 00 01 start codes and reads each unit's type
 * from its header. It then groups the units into access units, marking those that hold an IRAP
 * picture as key. annex_b reverses the grouping by joining one access unit's NAL units with start
 * codes.
 */
#include "sim/hevc_units.h"

namespace vorlaine::sim {
namespace {

bool is_vcl(int type) { return type >= 0 && type < 32; }

bool is_irap(int type) { return type >= 16 && type <= 23; }

// Units that open a new access unit when they follow a picture's slices.
bool leads_access_unit(int type) {
  return type == hevc::kVps || type == hevc::kSps || type == hevc::kPps || type == hevc::kPrefixSei ||
         (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
}

}  // namespace

int hevc_nal_type(std::string_view nal) {
  if (nal.size() < 2) return -1;
  // Example: a first byte of 0x40 gives type 32 (VPS), and 0x26 gives 19, an IRAP slice.
  return (static_cast<unsigned char>(nal[0]) >> 1) & 0x3F;
}

bool starts_picture(std::string_view nal) {
  // The slice header's first bit, right after the 2-byte NAL header.
  return is_vcl(hevc_nal_type(nal)) && nal.size() > 2 && (static_cast<unsigned char>(nal[2]) & 0x80) != 0;
}

std::vector<std::string> split_nal_units(std::string_view s) {
  std::vector<std::string> units;
  std::size_t start = std::string_view::npos;  // first byte of the current unit
  // Trims trailing zeros, which also strips the extra leading zero of a four-byte start code from
  // the unit before it. A unit left empty is dropped.
  auto close_unit = [&](std::size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && s[end - 1] == 0) --end;
    if (end > start) units.emplace_back(s.substr(start, end - start));
  };
  std::size_t i = 0;
  while (i + 2 < s.size()) {
    // Trace for 00 00 00 01 40 01 00 00 01 42: the match at index 1 closes nothing, the match at
    // index 6 closes "40 01", and the end of the stream closes "42".
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      close_unit(i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  close_unit(s.size());
  return units;
}

std::vector<AccessUnit> split_access_units(std::string_view stream) {
  std::vector<AccessUnit> units;
  AccessUnit current;
  bool has_picture = false;
  for (auto& nal : split_nal_units(stream)) {
    const int type = hevc_nal_type(nal);
    // An AUD always opens a new unit. Other leading types and a first slice do so only once the
    // current unit holds a slice, so parameter sets before a picture stay with it and a suffix SEI
    // stays behind it.
    const bool boundary = type == hevc::kAud || (has_picture && (leads_access_unit(type) || starts_picture(nal)));
    // The emptiness check keeps an AUD at the very start from producing an empty unit.
    if (boundary && !current.nals.empty()) {
      units.push_back(std::move(current));
      current = AccessUnit{};
      has_picture = false;
    }
    if (is_vcl(type)) has_picture = true;
    if (is_irap(type)) current.key = true;
    current.nals.push_back(std::move(nal));
  }
  if (!current.nals.empty()) units.push_back(std::move(current));
  return units;
}

std::string annex_b(const AccessUnit& unit, StartCode leading) {
  static constexpr std::string_view kFour("\0\0\0\1", 4);
  static constexpr std::string_view kThree("\0\0\1", 3);
  std::string out;
  // An access unit with no NAL units yields an empty string.
  for (std::size_t i = 0; i < unit.nals.size(); ++i) {
    if (i == 0) {
      if (leading == StartCode::four) out += kFour;
      else if (leading == StartCode::three) out += kThree;
    } else {
      out += leading == StartCode::three ? kThree : kFour;
    }
    out += unit.nals[i];
  }
  return out;
}

}  // namespace vorlaine::sim

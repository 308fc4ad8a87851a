// Reading an HEVC Annex-B byte stream as the simulated cameras send it: NAL
// units, their types, and access units (one coded picture with the parameter
// sets and SEI that belong to it), and writing an access unit back in
// Annex-B form with the leading start code a camera happens to use.
//
// Thread-safety: no state; every function may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlaine::sim {

namespace hevc {
constexpr int kVps = 32;
constexpr int kSps = 33;
constexpr int kPps = 34;
constexpr int kAud = 35;
constexpr int kPrefixSei = 39;
constexpr int kSuffixSei = 40;
}  // namespace hevc

// The NAL unit type (the 6 bits after the forbidden bit); -1 for a unit
// shorter than its 2-byte header.
int hevc_nal_type(std::string_view nal);

// True for a slice segment (VCL unit) that starts a new picture.
bool starts_picture(std::string_view nal);

// The NAL units of an Annex-B stream, without their start codes (3 or 4
// bytes) and without trailing zero bytes. Bytes before the first start code
// are ignored.
std::vector<std::string> split_nal_units(std::string_view stream);

struct AccessUnit {
  std::vector<std::string> nals;  // without start codes, in decoding order
  bool key = false;               // holds an IRAP picture (IDR, CRA, BLA): decoding may start here
};

// Groups NAL units into access units: an AUD, or a parameter set or prefix
// SEI after the current picture's slices, or a slice with
// first_slice_segment_in_pic_flag set after them, begins the next unit.
// Units before the first picture belong to the first access unit.
std::vector<AccessUnit> split_access_units(std::string_view stream);

// How the first NAL unit of a written access unit is introduced; the later
// units always get 00 00 01 (`three`) or 00 00 00 01 (`four`, `none`).
enum class StartCode { four, three, none };

std::string annex_b(const AccessUnit& unit, StartCode leading);

}  // namespace vorlaine::sim

/*
 * Collects check results through row() and, in print(), writes them to standard output as a boxed
 * text table in the order added, sized to the widest check name and value, then the details of
 * failed rows and a one-line verdict.
 */
#include "report.h"

#include <algorithm>
#include <iostream>

namespace vorlaine::soak {
namespace {

// Display width: a CJK character takes two columns, other code points one.
std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the UTF-8 sequence length; every three-byte sequence counts
    // as two columns, so "é" (two bytes) adds 1 and a CJK character (three bytes) adds 2.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    n += len == 3 ? 2 : 1;
    i += static_cast<std::size_t>(len);
  }
  return n;
}

std::string padded(const std::string& s, std::size_t width) {
  const std::size_t w = columns(s);
  // Text already at or beyond the width gets no padding, so an over-wide cell pushes its border
  // out.
  return s + std::string(width > w ? width - w : 0, ' ');
}

}  // namespace

void Report::row(const std::string& check, const std::string& value, bool pass, const std::vector<std::string>& details) {
  rows_.push_back({check, value, pass, details});
}

bool Report::print() const {
  std::size_t cw = 5, vw = 5;
  for (const auto& r : rows_) {
    cw = std::max(cw, columns(r.check));
    // Both columns are at least 5 wide, the header words; the value column stops at 90 and longer
    // values wrap.
    vw = std::max(vw, std::min<std::size_t>(columns(r.value), 90));
  }
  const std::string rule = "+" + std::string(cw + 2, '-') + "+" + std::string(vw + 2, '-') + "+------+";
  std::cout << rule << "\n| " << padded("check", cw) << " | " << padded("value", vw) << " | res. |\n" << rule << "\n";
  bool all = true;
  for (const auto& r : rows_) {
    all = all && r.pass;
    // Long values wrap onto continuation lines of the value column.
    std::string rest = r.value;
    bool first = true;
    do {
      std::string part = rest.substr(0, std::min<std::size_t>(rest.size(), vw));
      if (part.size() < rest.size()) {
        auto cut = part.rfind("; ");
        // With text still left, break after the last "; " beyond position 10, keeping the
        // semicolon, so list entries stay whole.
        if (cut != std::string::npos && cut > 10) part = rest.substr(0, cut + 1);
      }
      rest.erase(0, part.size());
      while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      std::cout << "| " << padded(first ? r.check : "", cw) << " | " << padded(part, vw) << " | "
                << (first ? (r.pass ? "PASS" : "FAIL") : "    ") << " |\n";
      first = false;
    } while (!rest.empty());
  }
  std::cout << rule << "\n";
  for (const auto& r : rows_) {
    if (r.pass || r.details.empty()) continue;
    std::cout << "FAIL " << r.check << ":\n";
    // At most 12 details per failed row; the rest become a count.
    for (std::size_t i = 0; i < r.details.size() && i < 12; ++i) std::cout << "  " << r.details[i] << "\n";
    if (r.details.size() > 12) std::cout << "  ... and " << (r.details.size() - 12) << " more\n";
  }
  std::cout << (all ? "soak: every check passed" : "soak: FAILED") << std::endl;
  return all;
}

}  // namespace vorlaine::soak

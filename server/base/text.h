// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace vorlaine {

// The text without surrounding white space (blank, tab, CR, LF, FF, VT).
inline std::string_view trim_view(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto a = s.find_first_not_of(blanks);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

inline std::string trim(std::string_view s) { return std::string(trim_view(s)); }

}  // namespace vorlaine

// Conversions between UTF-8 text and UTF-16 code units. No state; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorlaine {

// Throws std::invalid_argument when `text` is not valid UTF-8.
std::u16string utf8_to_utf16(std::string_view text);

// Surrogate pairs become one character; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Appends code point `cp` (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorlaine

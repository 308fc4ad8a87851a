/*
 * Converts between UTF-8 and UTF-16, with append_utf8 as the shared encoder. utf8_to_utf16 is
 * strict and throws std::invalid_argument on any malformed input; utf16_to_utf8 replaces each
 * unpaired surrogate with U+FFFD.
 */
#include "base/utf16.h"

#include <stdexcept>

namespace vorlaine {

// Chooses 1 to 4 bytes by range: U+00E9 gives C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  auto fail = [] { throw std::invalid_argument("text is not valid UTF-8"); };
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      cp = b, extra = 0;
    } else if (b >= 0xC2 && b < 0xE0) {
      cp = b & 0x1F, extra = 1;
    } else if (b >= 0xE0 && b < 0xF0) {
      cp = b & 0x0F, extra = 2;
    } else if (b >= 0xF0 && b < 0xF5) {
      cp = b & 0x07, extra = 3;
    } else {
      fail();
    }
    if (i + extra >= text.size()) fail();  // cut off in the middle of a character
    for (std::size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      fail();
    if (cp >= 0x10000) {
      // Above U+FFFF a surrogate pair is written: U+1F600 minus 0x10000 is 0xF600, which gives
      // 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    // A high surrogate followed by a low one is joined back into one code point.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A lone surrogate of either kind becomes U+FFFD.
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace vorlaine

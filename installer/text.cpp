/*
 * Converts between UTF-8 and UTF-16 with one strict decoder: a byte that starts no valid sequence
 * becomes U+FFFD, and decoding resumes at the next byte. valid_utf8 copies valid sequences byte
 * for byte, while the UTF-16 routines build code points and encode them again.
 */
#include "text.h"

namespace vorlaine::installer {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[i]`; returns its length, 0 when the byte
// there starts no valid sequence.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = at(i);
  std::size_t len = 0;
  char32_t min = 0;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b < 0xE0) {
    cp = b & 0x1F, len = 2, min = 0x80;
  } else if (b >= 0xE0 && b < 0xF0) {
    cp = b & 0x0F, len = 3, min = 0x800;
  } else if (b >= 0xF0 && b < 0xF5) {
    cp = b & 0x07, len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are refused: E0 80 80 decodes to 0, below
  // the minimum 0x800, and F4 90 80 80 decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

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

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = decode(bytes, i, cp);
    if (len == 0) {
      append_utf8(out, kReplacement);
      // Advancing one byte means the truncated sequence E2 82 gives two U+FFFD, since 0x82 alone
      // starts nothing.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::u16string> utf16_for_call(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::u16string out;
  // Reserving text.size() units is enough, because every code point takes at least as many UTF-8
  // bytes as UTF-16 units.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    if (len == 0) cp = kReplacement, len = 1;
    i += len;
    if (cp >= 0x10000) {
      // Split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // The inverse: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate
      // without its partner falls to the branch below.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace vorlaine::installer

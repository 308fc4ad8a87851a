/*
 * Supplies the simulator's side of the signing and wrapping rules: gateway request signatures,
 * form coding, the player API's MD5 signature, and the _paramStr_ wrapping. unwrap_request inverts
 * the client's wrapping and rejects any text that the client's escape() could not have produced.
 * wrap_reply builds a reply the same way in the other direction.
 */
#include "sim/codec.h"

#include "base/crypto.h"
#include "base/utf16.h"

#include <cstdio>
#include <set>

namespace vorlaine::sim {
namespace {
constexpr const char* kHex = "0123456789ABCDEF";

// std::isalnum depends on the locale; the c < 0x80 test limits the result to ASCII letters and
// digits.
bool letter_or_digit(unsigned char c) { return std::isalnum(c) && c < 0x80; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// JavaScript's escape() over UTF-16 code units.
std::string js_escape_units(const std::u16string& units) {
  static const std::string keep = "@*_+-./";
  std::string out;
  char buf[8];
  for (char16_t u : units) {
    if (u < 0x80 && (letter_or_digit(static_cast<unsigned char>(u)) || keep.find(static_cast<char>(u)) != std::string::npos)) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x100) {
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned>(u));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", static_cast<unsigned>(u));
      out += buf;
    }
  }
  return out;
}

std::string value_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  // Other values keep their JSON text, for example true or 1.5.
  return v.dump();
}
}  // namespace

std::string gateway_percent(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (letter_or_digit(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '\'' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c / 16];
      out += kHex[c % 16];
    }
  }
  return out;
}

std::string gateway_signature(const std::string& method, const std::map<std::string, std::string>& params,
                              const std::string& app_secret) {
  std::string canonical;
  // std::map keeps the parameters in the byte order of their names.
  for (const auto& [name, value] : params) {
    if (!canonical.empty()) canonical += "&";
    canonical += gateway_percent(name) + "=" + gateway_percent(value);
  }
  // The canonical string is encoded a second time, so for method GET and A=1 the text to sign is
  // GET&%2F&A%3D1.
  std::string to_sign = method + "&" + gateway_percent("/") + "&" + gateway_percent(canonical);
  return base64_encode(hmac_sha256(app_secret + "&", to_sign));
}

std::string ascii_json(const Json& value) { return value.dump(-1, ' ', true); }

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // A % without two hex digits after it makes the whole text invalid; it is not kept as it
      // stands.
      if (i + 2 >= text.size() || hex_digit(text[i + 1]) < 0 || hex_digit(text[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (letter_or_digit(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c / 16];
      out += kHex[c % 16];
    }
  }
  return out;
}

std::optional<std::string> unwrap_request(std::string_view wrapped, std::string& why) {
  if (wrapped.size() < 10) {
    why = "shorter than its noise";
    return std::nullopt;
  }
  // Ten characters of noise: Base64 of a number of eleven digits from 1e10
  // up to 2e10, so the first six decoded bytes are digits led by "1".
  auto noise = base64_decode(wrapped.substr(0, 8));
  // Only the first 8 of the 10 characters are checked; they decode to exactly 6 bytes.
  if (!noise || noise->size() != 6 || (*noise)[0] != '1' ||
      noise->find_first_not_of("0123456789") != std::string::npos) {
    why = "noise is not the Base64 of a number from 1e10 to 2e10";
    return std::nullopt;
  }
  auto escaped = base64_decode(wrapped.substr(10));
  if (!escaped) {
    why = "payload is not padded standard Base64";
    return std::nullopt;
  }
  // The client's text is ASCII, so only %XX escapes may occur.
  std::string rotated;
  for (std::size_t i = 0; i < escaped->size(); ++i) {
    char c = (*escaped)[i];
    if (c == '%') {
      if (i + 2 >= escaped->size() || hex_digit((*escaped)[i + 1]) < 0 || hex_digit((*escaped)[i + 2]) < 0) {
        why = "bad escape in the payload";
        return std::nullopt;
      }
      rotated += static_cast<char>(hex_digit((*escaped)[i + 1]) * 16 + hex_digit((*escaped)[i + 2]));
      i += 2;
    } else {
      rotated += c;
    }
  }
  // Only the canonical escaping passes: %41 decodes to A, but escape() leaves A as it is, so such
  // a payload is refused.
  if (js_escape_units(utf8_to_utf16(rotated)) != *escaped) {
    why = "payload escape differs from escape() of its text";
    return std::nullopt;
  }
  std::size_t n = rotated.size(), h = n / 2;
  // The client moved the first h characters to the end.
  return rotated.substr(n - h) + rotated.substr(0, n - h);
}

std::string wrap_reply(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  // Rotating UTF-16 units by half mirrors what unwrap_request undoes for ASCII text, where units
  // and bytes coincide.
  std::size_t h = units.size() / 2;
  std::u16string rotated = units.substr(h) + units.substr(0, h);
  char number[32];
  std::snprintf(number, sizeof number, "%.1f", 1e10 + 1e10 * random_unit());
  // The first 10 Base64 characters of the number's text form the noise that unwrap_request checks.
  return base64_encode(number).substr(0, 10) + base64_encode(js_escape_units(rotated));
}

std::string player_signature(const Json& params, const std::string& secret) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : params.items())
    if (name != "signature" && !value.is_null()) sorted[name] = value_text(value);
  std::string text = secret;
  // Names come sorted and are joined with no separator after the secret: secret s with a = x and b
  // = 2 gives sa=xb=2.
  for (const auto& [name, value] : sorted) text += name + "=" + value;
  return md5_hex(text);
}

}  // namespace vorlaine::sim

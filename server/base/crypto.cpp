/*
 * Wraps OpenSSL's one-shot HMAC, digest and Base64 block calls and turns their C buffers and
 * return codes into std::string results or exceptions. The identifier and number helpers take
 * their bytes from random_bytes and then shape them: uuid4 sets the version and variant bits
 * before hex formatting, and random_unit and random_u32 read raw bytes as integers.
 */
#include "base/crypto.h"

#include "base/random.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vorlaine {
namespace {
const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Only the 64 alphabet characters count here; '=' does not, so base64_decode accepts it only in
// the trailing positions its padding count covers.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC returns null on failure; on success len is the digest size, 32 for SHA-256.
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes_of(data), data.size(), out, &len))
    throw std::runtime_error("HMAC-SHA256 failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string md5_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  // Each byte gives two digits, high nibble first: 0xa3 becomes "a3".
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 15]);
  }
  return hex;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the terminating zero
  // EVP_EncodeBlock writes: 5 bytes give 4*2+1 = 9. The returned count excludes the zero, so the
  // resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i + padding < text.size(); ++i)
    if (!is_base64_char(text[i])) return std::nullopt;
  // Empty input passes the checks above and decodes to nothing without calling OpenSSL.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string uuid4() {
  std::string raw = random_bytes(16);
  // The top nibble of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 4, 2, 2, 2 and 6 bytes, hence 8-4-4-4-12
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto b = static_cast<unsigned char>(raw[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

double random_unit() {
  std::string raw = random_bytes(8);
  std::uint64_t v = 0;
  std::memcpy(&v, raw.data(), sizeof v);
  // Dropping the low 11 bits leaves a value below 2^53; scaling by 2^-53 maps it into [0, 1) with
  // every result exactly representable.
  return static_cast<double>(v >> 11) * 0x1.0p-53;  // 53 random bits
}

unsigned int random_u32() {
  std::string raw = random_bytes(4);
  std::uint32_t v = 0;
  std::memcpy(&v, raw.data(), sizeof v);
  return v;
}

}  // namespace vorlaine

/*
 * Fills strings from OpenSSL's RAND_bytes; random_hex builds on random_bytes and doubles the
 * length by writing each byte as two hex digits.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace vorlaine {

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A zero count returns an empty string without asking the generator.
  if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string random_hex(std::size_t count) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string raw = random_bytes(count);
  std::string out;
  out.reserve(count * 2);
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace vorlaine

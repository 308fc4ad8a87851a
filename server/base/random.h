// Secure random values from OpenSSL's generator. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace vorlaine {

// `count` random bytes; throws std::runtime_error when the generator fails.
std::string random_bytes(std::size_t count);

// `count` random bytes as lower-case hexadecimal (2 * count characters).
std::string random_hex(std::size_t count);

}  // namespace vorlaine

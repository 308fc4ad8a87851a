// Digests, Base64 and random identifiers on OpenSSL. No state: every function
// may run on any thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorlaine {

// The raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmac_sha256(std::string_view key, std::string_view data);

// The MD5 digest of `data` as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view data);

// Standard Base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict standard Base64: only the alphabet, a length that is a multiple of
// four and at most two "=" at the end. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// A new random version-4 UUID: 36 characters, lower-case, 8-4-4-4-12.
std::string uuid4();

// A uniformly distributed double in [0, 1) from the secure random source.
double random_unit();

// An unsigned 32-bit number from the secure random source.
unsigned int random_u32();

}  // namespace vorlaine

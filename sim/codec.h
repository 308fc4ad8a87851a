// The simulator's own reading of the vendor formats, written apart from the
// service's clients so that a mistake in one is caught by the other.
// No state; thread-safe.
#pragma once

#include "base/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorlaine::sim {

// Gateway signing: every byte but letters, digits and "-_.!~'()" as %XX.
std::string gateway_percent(std::string_view text);
// The gateway's expected VSS-Sign for a parameter set (sorted by the map).
std::string gateway_signature(const std::string& method, const std::map<std::string, std::string>& params,
                              const std::string& app_secret);

// The compact JSON text with \u escapes that a well-behaved client sends.
std::string ascii_json(const Json& value);

// Player API: form field decoding ("+" is a space); nullopt for a bad escape.
std::optional<std::string> form_decode(std::string_view text);
std::string form_encode(std::string_view text);

// Unwraps a request parameter; nullopt with `why` set when it is not exactly
// what the client must send (noise of digits, Base64, escape, rotation).
std::optional<std::string> unwrap_request(std::string_view wrapped, std::string& why);

// Wraps a reply text (UTF-8, any characters) the way the vendor does, with
// JavaScript's escape() rules: %uXXXX beyond U+00FF.
std::string wrap_reply(std::string_view text);

// md5(secret + name=value pairs sorted, skipping "signature" and nulls).
std::string player_signature(const Json& params, const std::string& secret);

}  // namespace vorlaine::sim

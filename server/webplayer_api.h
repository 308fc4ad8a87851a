// WebPlayerClient: the client of the vendor's WebPlayer open API (player
// login, device list, relay lookup) and the builder of a camera's live
// stream address.
//
// Requests and replies are wrapped: the parameters with a millisecond time
// and an MD5 signature form a JSON text that is rotated at its middle,
// escaped, Base64-encoded and led by ten characters of noise; it travels as
// the single form field "_paramStr_".
//
// Thread-safety: all public members may be called from several threads at
// once. sd_token is read and replaced atomically (a small lock, never held
// during a network call); third_login replaces it only when it succeeds.
// Failures: net::Refusal when the API answered with a code that is not
// accepted or without what the call needs, net::TransportError for anything
// that went wrong on the way, MissingSetting for a setting not configured.
// A failed call leaves the client as it was.
#pragma once

#include "base/json.h"
#include "net/https_client.h"
#include "vendor_config.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace vorlaine {

inline constexpr std::array<int, 5> SETTING_CODES = {501, 500, 2067, 1086, 2045};

// The reply object of a WebPlayer API body, wrapped or plain. Throws
// net::TransportError when the body is neither holding a JSON object.
Json webplayer_reply_object(std::string_view body);

class WebPlayerClient {
 public:
  // `sd_token`: a saved sdToken, or empty; `product_key`: empty for the
  // configured VARO_PRODUCT_KEY.
  explicit WebPlayerClient(VendorConfig config, std::string sd_token = "", std::string product_key = "");

  std::string sd_token() const;
  const std::string& product_key() const { return product_key_; }

  // POSTs the wrapped parameters (with "_timestamp" and "signature" added) to
  // the API path and returns the reply object, wrapped or plain.
  // Throws TransportError, MissingSetting.
  Json request(const std::string& path, const Json& params);

  // Exchanges the gateway token for an sdToken, stores it and returns it.
  std::string third_login(const std::string& phone, const std::string& gateway_token, const std::string& device_id);

  // The account's device records; refused without a request while there is
  // no sdToken.
  Json device_list();

  // The relay record of one camera; an empty object when the reply has none.
  Json get_relay(const std::string& device_id, const std::string& channel = "720p",
                 const std::string& channel_no = "0");

  // The camera's live stream address (wss://.../h5player/live?...). Sends
  // nothing and never fails; `relay` may be empty.
  std::string build_play_url(const Json& device, const Json& relay) const;
  // The same with a given random number in [0, 1) and time, for checks.
  std::string build_play_url(const Json& device, const Json& relay, double random, std::int64_t now_ms) const;

  // --- The wrapping and signing pieces, public so they can be checked. ---

  // ASCII letters, digits and "@*_+-./" stay; every other byte is %XX.
  static std::string js_escape(std::string_view text);
  // %uXXXX is one UTF-16 unit, %XX the character 0-255, anything else itself.
  // Throws std::invalid_argument for an escape that is not hexadecimal.
  static std::u16string js_unescape(std::string_view text);
  // Noise from the secure random source, then the rotated, escaped text in Base64.
  static std::string compile_param(std::string_view text);
  static std::string compile_param(std::string_view text, double noise_random);
  // The exact inverse; throws std::invalid_argument when the text is not a
  // wrapping (bad Base64, not UTF-8, bad escape).
  static std::string decompile_param(std::string_view text);
  // The MD5 signature of the parameters under the configured signing salt.
  std::string sign(const Json& params) const;
  static std::string sign_with(std::string_view secret, const Json& params);
  // Form encoding: ASCII letters, digits and "_.-~" stay, a space is "+",
  // every other byte %XX.
  static std::string form_encode(std::string_view text);
  // "[501, 500, 2067, 1086, 2045]"
  static std::string setting_codes_text();

 private:
  std::string base() const;

  VendorConfig config_;
  std::string product_key_;
  net::HttpsClient http_;
  mutable std::mutex mutex_;  // guards sd_token_
  std::string sd_token_;
};

}  // namespace vorlaine

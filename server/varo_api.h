// VAROClient: the client of the camera vendor's account gateway, used for the
// QR-code login. Every request is signed with HMAC-SHA256 over a canonical,
// percent-encoded parameter set that includes a millisecond time, a random
// nonce, the client's device identity and the exact JSON body.
//
// Thread-safety: all public members may be called from several threads at
// once. The session is guarded by the client's own lock; each read or change
// of it is atomic, and the lock is never held during a network call.
// Failures: net::Refusal when the gateway answered with a code that is not
// accepted, net::TransportError for everything else that went wrong on the
// way, MissingSetting when a gateway setting is not configured.
#pragma once

#include "base/json.h"
#include "net/https_client.h"
#include "vendor_config.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlaine {

inline constexpr std::string_view CLIENT_ID = "VARO-WEB";
inline constexpr std::string_view PACKAGE_NAME = "com.cmcc.varo.web";
inline constexpr std::int64_t TENANT_CODE = 95667344;

// The client's login session with the gateway.
struct Session {
  std::string device_id;  // this client's identity as a device: a random UUID
  std::string phone;
  std::string token;      // the gateway token, after a login
  std::string hjq_token;  // the login token of the current QR code
  std::string qr_url;     // the content address of the current QR code
  bool logged_in = false;

  // A new session: a new device id, everything else empty.
  static Session fresh();
};

// Parameter names and values, in any order (signing sorts them).
using ParamList = std::vector<std::pair<std::string, std::string>>;

// The "data" member of a gateway reply body, null when absent. Throws
// net::TransportError when the body is not a JSON object and net::Refusal
// (with the gateway's text) when its code is not an accepted one.
Json vss_reply_data(std::string_view body);

class VAROClient {
 public:
  explicit VAROClient(VendorConfig config, std::optional<Session> session = std::nullopt);

  // A copy of the session as it is now.
  Session session() const;

  // Starts a QR login with a new device id (clearing any login) and returns
  // {"qr_url", "hjq_token", "device_id", "expire_hint_sec": 200}.
  // Throws Refusal, TransportError or MissingSetting; the session then keeps
  // the new device id and the cleared login.
  Json create_qr_login();

  // One poll of the current QR login: {"status": "need_qr"} without a request
  // when no QR login was started; refusals become "expired" (text with "失效")
  // or "waiting", with "message"; an empty result is "waiting"; a result with
  // the phone and token logs the session in and gives "ok" with "phone" and
  // "token". Throws TransportError (session unchanged), MissingSetting.
  Json poll_qr_login();

  // Puts a saved login back: phone and token are set as given, logged_in
  // becomes true exactly when both are non-empty, and a non-empty device id
  // replaces the current one. The QR fields are kept.
  void restore(const std::string& phone, const std::string& token, const std::string& device_id = "");

  // Replaces the session by a fresh one.
  void logout();

  // --- The signing pieces, public so they can be checked one by one. ---

  // UTF-8 bytes other than ASCII letters, digits and "-_.!~'()" become %XX
  // (upper-case); "*" becomes %2A.
  static std::string encode_special(std::string_view value);
  // "name=value" pairs, encoded, sorted by name, joined by "&".
  static std::string canonicalize(const ParamList& params);
  // METHOD&%2F&<canonical form encoded once more>.
  static std::string string_to_sign(std::string_view method, const ParamList& params);
  // Base64 of HMAC-SHA256(string_to_sign) under APP_SECRET + "&".
  std::string vss_sign(std::string_view method, const ParamList& params) const;

  // A nonce from the secure random source.
  static std::string make_nonce();
  // The nonce that a given random draw yields: its first six decimal digits,
  // times 36^4, low 32 bits, in base 36.
  static std::string nonce_from(std::uint32_t random);

  // The signed parameter set of one request.
  ParamList vss_signed_set(const std::optional<std::string>& body_text, std::int64_t now_ms,
                           const std::string& nonce) const;
  // The request headers in the order the gateway expects, with a fresh time
  // and nonce.
  net::HeaderList vss_headers(std::string_view method, const std::optional<std::string>& body_text) const;
  net::HeaderList vss_headers(std::string_view method, const std::optional<std::string>& body_text,
                              std::int64_t now_ms, const std::string& nonce) const;

  // Sends one signed request and returns the reply's "data" (null when absent).
  Json vss_request(const std::string& method, const std::string& path, const std::optional<Json>& body);

 private:
  std::string base() const;
  static ParamList signed_set(const Session& s, const std::string& app_key, const std::optional<std::string>& body_text,
                              std::int64_t now_ms, const std::string& nonce);

  VendorConfig config_;
  net::HttpsClient http_;
  mutable std::mutex mutex_;  // guards session_
  Session session_;
};

}  // namespace vorlaine

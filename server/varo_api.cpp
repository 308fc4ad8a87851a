/*
 * Signs and sends the account gateway's requests and runs the QR login on top of them. vss_request
 * dumps the body once; vss_headers takes one session snapshot, builds the signed parameter set
 * from it and signs that set with vss_sign; vss_reply_data turns the reply into its "data" member
 * or a Refusal. create_qr_login resets the session to a new device id and stores the QR token
 * found in the returned address. poll_qr_login then sends that token until the gateway names a
 * phone and token. The session is only touched under mutex_, and never across a network call.
 */
#include "varo_api.h"

#include "base/ascii_json.h"
#include "base/crypto.h"
#include "net/errors.h"

#include <algorithm>
#include <chrono>

namespace vorlaine {
namespace {

// Sent as fixed header values, with kDeviceType also a signed parameter; kExpireHintSec is only
// reported back by create_qr_login.
constexpr std::string_view kAppName = "varo";
constexpr std::string_view kVersion = "1.8.0";
constexpr std::string_view kDeviceType = "WEB";
constexpr std::string_view kUserAgent = "Mozilla/5.0 VARO-FNOS/1.0";
constexpr std::string_view kAccept = "application/json, text/plain, */*";
constexpr std::string_view kQueryLoginTokenPath = "/vss/biz/gateway/auth/login/queryLgToken";
constexpr std::string_view kAuthByLoginTokenPath = "/vss/biz/gateway/auth/login/authByLgToken";
constexpr int kExpireHintSec = 200;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A reply member as text: strings as they are, other non-empty values as JSON.
std::string text_of(const Json& object, const char* key) {
  // A non-object, a missing member and null all give "", so callers treat "" as absent; 42 gives
  // "42" and an object gives its compact JSON.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return dump_ascii_compact(*it);
}

// A reply with no "code" is refused. As text only "0" passes; as a number 0, 5209 and 5211 pass
// whether stored signed, unsigned or floating (5209.0 too). Any other type is refused.
bool code_accepted(const Json& reply) {
  auto it = reply.find("code");
  if (it == reply.end()) return false;
  if (it->is_string()) return it->get<std::string>() == "0";
  if (it->is_number_integer() || it->is_number_unsigned()) {
    auto code = it->get<std::int64_t>();
    return code == 0 || code == 5209 || code == 5211;
  }
  if (it->is_number_float()) {
    double code = it->get<double>();
    return code == 0 || code == 5209 || code == 5211;
  }
  return false;
}

// An empty or null "msg" falls through to "message". Without either, the code is quoted: {"code":
// 7} gives "VSS error 7", and no code gives "VSS error null".
std::string refusal_text(const Json& reply) {
  for (const char* key : {"msg", "message"}) {
    std::string text = text_of(reply, key);
    if (!text.empty()) return text;
  }
  auto it = reply.find("code");
  std::string code = it == reply.end()       ? "null"
                     : it->is_string()       ? it->get<std::string>()
                                             : dump_ascii_compact(*it);
  return "VSS error " + code;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value: "+" is a space, %XX a byte (kept as is
// when not a valid escape).
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // Reached only with two valid digits: "%41" becomes "A" and i skips both digits, while "%4"
      // at the end or "%4G" copies the "%" as a plain character.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first "token" parameter of the address's query, decoded; "" when absent.
std::string login_token_of(const std::string& address) {
  auto q = address.find('?');
  if (q == std::string::npos) return "";
  auto end = address.find('#', q);
  std::string_view query(address.data() + q + 1, (end == std::string::npos ? address.size() : end) - q - 1);
  // The rest of the query is cut off before the pair is examined, so the continue for a pair
  // without "=" still advances. Name and value are both form-decoded: "tok%65n=a+b" yields "a b".
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (form_decode(pair.substr(0, eq)) == "token") return form_decode(pair.substr(eq + 1));
  }
  return "";
}

}  // namespace

// Parsed without exceptions, so broken JSON and a valid non-object both become a TransportError.
// "data" is returned as it is, whether string, object or null.
Json vss_reply_data(std::string_view body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) throw net::TransportError("account gateway reply is not a JSON object");
  if (!code_accepted(parsed)) throw net::Refusal(refusal_text(parsed));
  auto data = parsed.find("data");
  return data == parsed.end() ? Json() : *data;
}

Session Session::fresh() {
  Session s;
  s.device_id = uuid4();
  return s;
}

VAROClient::VAROClient(VendorConfig config, std::optional<Session> session)
    : config_(std::move(config)),
      http_(net::HttpsOptions{config_.ca_file, config_.timeout}),
      session_(session ? std::move(*session) : Session::fresh()) {}

Session VAROClient::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

std::string VAROClient::base() const {
  std::string base = config_.require(config_.gateway_base, "VARO_GATEWAY_BASE");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Works on bytes: each byte of a UTF-8 sequence becomes its own %XX, and a space gives %20.
std::string VAROClient::encode_special(std::string_view value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.!~'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;  // "*" is never kept, so it already reads %2A
}

// The stable sort compares names bytewise only, so pairs with equal names keep the caller's order.
// {("b","1"),("a","x y")} gives "a=x%20y&b=1".
std::string VAROClient::canonicalize(const ParamList& params) {
  ParamList sorted = params;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += encode_special(name);
    out.push_back('=');
    out += encode_special(value);
  }
  return out;
}

// The canonical form is encoded again, turning "=", "&" and "%" into %3D, %26 and %25: the example
// above with "post" gives "POST&%2F&a%3Dx%2520y%26b%3D1".
std::string VAROClient::string_to_sign(std::string_view method, const ParamList& params) {
  std::string upper(method);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper + "&%2F&" + encode_special(canonicalize(params));
}

std::string VAROClient::vss_sign(std::string_view method, const ParamList& params) const {
  std::string key = config_.require(config_.app_secret, "VARO_APP_SECRET") + "&";
  return base64_encode(hmac_sha256(key, string_to_sign(method, params)));
}

// Numbers shorter than six digits keep all their digits. Example: 1234567890 gives "123456";
// 123456 × 1679616 = 207358672896, whose low 32 bits are 1200242688, written in base 36 most
// significant digit first. Only random 0 makes the value 0, which returns "0".
std::string VAROClient::nonce_from(std::uint32_t random) {
  std::string decimal = std::to_string(random).substr(0, 6);
  std::uint64_t leading = std::stoull(decimal);
  auto value = static_cast<std::uint32_t>(leading * 1679616ULL);  // 36^4, low 32 bits kept
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (value == 0) return "0";
  std::string out;
  while (value) {
    out.push_back(digits[value % 36]);
    value /= 36;
  }
  return std::string(out.rbegin(), out.rend());
}

std::string VAROClient::make_nonce() { return nonce_from(random_u32()); }

// These names differ from the header names. authorizationToken is left out before a login, and
// content is left out without a body. content must be the exact text sent, which vss_request
// ensures by dumping the body once.
ParamList VAROClient::signed_set(const Session& s, const std::string& app_key,
                                 const std::optional<std::string>& body_text, std::int64_t now,
                                 const std::string& nonce) {
  ParamList set = {
      {"timestamp", std::to_string(now)},
      {"nonce", nonce},
      {"tenantCode", std::to_string(TENANT_CODE)},
      {"appKey", app_key},
      {"deviceId", s.device_id},
      {"deviceType", std::string(kDeviceType)},
  };
  if (!s.token.empty()) set.emplace_back("authorizationToken", s.token);
  if (body_text) set.emplace_back("content", *body_text);
  return set;
}

ParamList VAROClient::vss_signed_set(const std::optional<std::string>& body_text, std::int64_t now,
                                     const std::string& nonce) const {
  return signed_set(session(), config_.require(config_.app_key, "VARO_APP_KEY"), body_text, now, nonce);
}

net::HeaderList VAROClient::vss_headers(std::string_view method, const std::optional<std::string>& body_text) const {
  return vss_headers(method, body_text, now_ms(), make_nonce());
}

// The given time and nonce go into both the signed set and the VSS-Timestamp and VSS-Nonce
// headers, so the signature can be recomputed from what is sent. Token headers are added only
// after a login, and Content-Type only with a body.
net::HeaderList VAROClient::vss_headers(std::string_view method, const std::optional<std::string>& body_text,
                                        std::int64_t now, const std::string& nonce) const {
  // One snapshot for the whole request, so headers and signature agree even
  // when another thread changes the session meanwhile.
  Session s = session();
  const std::string gateway = base();
  const std::string& app_key = config_.require(config_.app_key, "VARO_APP_KEY");
  ParamList set = signed_set(s, app_key, body_text, now, nonce);

  net::HeaderList headers = {
      {"AppName", std::string(kAppName)},
      {"DeviceId", s.device_id},
      {"Version", std::string(kVersion)},
      {"DeviceType", std::string(kDeviceType)},
      {"Accept", std::string(kAccept)},
      {"Referer", gateway + "/varo/login"},
      {"Origin", gateway},
      {"User-Agent", std::string(kUserAgent)},
      {"VSS-App-Key", app_key},
      {"VSS-Device-Id", s.device_id},
      {"VSS-Device-Type", std::string(kDeviceType)},
      {"VSS-Nonce", nonce},
      {"VSS-Timestamp", std::to_string(now)},
      {"VSS-Tenant-Code", std::to_string(TENANT_CODE)},
      {"VSS-Sign", vss_sign(method, set)},
  };
  if (!s.token.empty()) {
    headers.emplace_back("AuthorizationToken", s.token);
    headers.emplace_back("VSS-Authorization-Token", s.token);
  }
  if (body_text) headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// Without a body an empty string is sent, with no signed content and no Content-Type. A status
// outside 200–299 is a TransportError before the body is read.
Json VAROClient::vss_request(const std::string& method, const std::string& path, const std::optional<Json>& body) {
  std::optional<std::string> body_text;
  if (body) body_text = dump_ascii_compact(*body);
  auto headers = vss_headers(method, body_text);
  auto reply = http_.request(method, base() + path, headers, body_text.value_or(""));
  if (reply.status < 200 || reply.status > 299)
    throw net::TransportError("account gateway answered HTTP " + std::to_string(reply.status));
  return vss_reply_data(reply.body);
}

// The reset comes before the request, so the request is signed with the new device id and no
// token, matching deviceUuid in the body. On failure the reset stays, and hjq_token and qr_url
// keep their earlier values.
Json VAROClient::create_qr_login() {
  std::string device_id = uuid4();
  {
    std::lock_guard lock(mutex_);
    session_.device_id = device_id;
    session_.logged_in = false;
    session_.token.clear();
    session_.phone.clear();
  }
  Json body = Json::object();
  body["clientId"] = CLIENT_ID;
  body["packageName"] = PACKAGE_NAME;
  body["deviceUuid"] = device_id;
  Json data = vss_request("POST", std::string(kQueryLoginTokenPath), body);
  if (!data.is_string()) throw net::TransportError("account gateway gave no QR address");
  std::string qr_url = data.get<std::string>();
  // An address without a "token" parameter stores "", which makes the next poll report need_qr.
  std::string hjq_token = login_token_of(qr_url);
  {
    std::lock_guard lock(mutex_);
    session_.hjq_token = hjq_token;
    session_.qr_url = qr_url;
  }
  Json record = Json::object();
  record["qr_url"] = qr_url;
  record["hjq_token"] = hjq_token;
  record["device_id"] = device_id;
  record["expire_hint_sec"] = kExpireHintSec;
  return record;
}

Json VAROClient::poll_qr_login() {
  Session s = session();
  Json record = Json::object();
  if (s.hjq_token.empty()) {
    record["status"] = "need_qr";
    return record;
  }
  Json body = Json::object();
  body["token"] = s.hjq_token;
  body["deviceUuid"] = s.device_id;
  Json data;
  try {
    data = vss_request("POST", std::string(kAuthByLoginTokenPath), body);
  } catch (const net::Refusal& refusal) {
    std::string text = refusal.what();
    record["status"] = text.find("失效") != std::string::npos ? "expired" : "waiting";
    record["message"] = text;
    return record;
  }
  // No phone yet means the code is not confirmed. A phone without a token is treated as a broken
  // answer, not as waiting.
  std::string phone = text_of(data, "phone");
  if (phone.empty()) {
    record["status"] = "waiting";
    return record;
  }
  std::string token = text_of(data, "token");
  if (token.empty()) throw net::TransportError("account gateway confirmed a login without a token");
  {
    std::lock_guard lock(mutex_);
    session_.phone = phone;
    session_.token = token;
    session_.logged_in = true;
  }
  record["status"] = "ok";
  record["phone"] = phone;
  record["token"] = token;
  return record;
}

// logged_in follows the arguments: an empty token gives a logged-out session that still keeps its
// phone.
void VAROClient::restore(const std::string& phone, const std::string& token, const std::string& device_id) {
  std::lock_guard lock(mutex_);
  session_.phone = phone;
  session_.token = token;
  session_.logged_in = !phone.empty() && !token.empty();
  if (!device_id.empty()) session_.device_id = device_id;
}

// The new device id is drawn before locking. The QR fields are emptied too, so a later poll
// returns need_qr.
void VAROClient::logout() {
  Session fresh = Session::fresh();
  std::lock_guard lock(mutex_);
  session_ = std::move(fresh);
}

}  // namespace vorlaine

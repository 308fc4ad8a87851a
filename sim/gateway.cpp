/*
 * Serves the two gateway calls of a QR login. queryLgToken starts a login and returns a QR link;
 * authByLgToken polls that login and, once it is confirmed, hands out a gateway token. Both calls
 * first run verify_signed_request, which throws a Violation naming the broken rule for any
 * deviation in method, header set and order, header values, timestamp, nonce, body form or
 * VSS-Sign. Its result carries the body, the device id and the token on to the reply step, while
 * login state lives in SimState.
 */
#include "sim/gateway.h"

#include "base/crypto.h"
#include "sim/codec.h"

#include <chrono>
#include <cctype>
#include <regex>
#include <set>

namespace vorlaine::sim {
namespace {

constexpr const char* kQueryPath = "/vss/biz/gateway/auth/login/queryLgToken";
constexpr const char* kAuthPath = "/vss/biz/gateway/auth/login/authByLgToken";

// Header names are lowered only to pick out which headers belong to the signed set.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void require(bool ok, const char* rule, const std::string& detail) {
  if (!ok) throw Violation(rule, detail);
}

// Checks the headers, the body and the signature; returns
// {"body": the body object, "device_id", "token"}.
Json verify_signed_request(const SimRequest& req, const SimState& state, const std::vector<std::string>& body_keys) {
  const SimOptions& opt = state.options();
  require(req.method == "POST", "method", "expected POST, got " + req.method);
  require(req.query.empty(), "query", "the gateway calls carry no query");

  // If either token header is present, both are expected, so a request carrying only one of them
  // fails the order check.
  const bool has_token = req.has_header("AuthorizationToken") || req.has_header("VSS-Authorization-Token");
  const bool has_body = !req.body.empty();
  std::vector<std::string> expected = {"AppName",       "DeviceId",        "Version",        "DeviceType",
                                       "Accept",        "Referer",         "Origin",         "User-Agent",
                                       "VSS-App-Key",   "VSS-Device-Id",   "VSS-Device-Type", "VSS-Nonce",
                                       "VSS-Timestamp", "VSS-Tenant-Code", "VSS-Sign"};
  if (has_token) {
    expected.push_back("AuthorizationToken");
    expected.push_back("VSS-Authorization-Token");
  }
  if (has_body) expected.push_back("Content-Type");

  std::set<std::string> wanted;
  for (const auto& name : expected) wanted.insert(lower(name));
  // Names are collected as sent, so the comparison with `expected` also demands the exact spelling
  // and case, and a repeated header makes the lists differ. Headers outside the set, such as Host,
  // may sit anywhere.
  std::vector<std::string> seen;
  for (const auto& [name, value] : req.headers)
    if (wanted.count(lower(name))) seen.push_back(name);
  std::string seen_text;
  for (const auto& n : seen) seen_text += n + " ";
  require(seen == expected, "header-order", "signed headers in this order: " + seen_text);

  const std::string base = "https://" + req.header("Host");
  const std::pair<const char*, std::string> fixed[] = {
      {"AppName", "varo"},
      {"Version", "1.8.0"},
      {"DeviceType", "WEB"},
      {"Accept", "application/json, text/plain, */*"},
      {"Referer", base + "/varo/login"},
      {"Origin", base},
      {"User-Agent", "Mozilla/5.0 VARO-FNOS/1.0"},
      {"VSS-App-Key", opt.app_key},
      {"VSS-Device-Type", "WEB"},
      {"VSS-Tenant-Code", "95667344"},
  };
  for (const auto& [name, value] : fixed)
    require(req.header(name) == value, "header-value", std::string(name) + ": " + req.header(name));
  // The value must be exactly application/json; adding a charset parameter fails the check.
  if (has_body) require(req.header("Content-Type") == "application/json", "header-value", "Content-Type");

  const std::string device_id = req.header("DeviceId");
  require(!device_id.empty() && req.header("VSS-Device-Id") == device_id, "device-id", "DeviceId and VSS-Device-Id differ");
  const std::string token = req.header("AuthorizationToken");
  // With token headers, AuthorizationToken must be non-empty and equal to VSS-Authorization-Token.
  // Without them, `token` stays "".
  require(!has_token || (!token.empty() && req.header("VSS-Authorization-Token") == token), "token-headers",
          "the two authorization headers differ");

  const std::string stamp = req.header("VSS-Timestamp");
  // The stamp must be thirteen digits with no leading zero. The regex runs first, so std::stoll
  // below cannot fail on the text.
  require(std::regex_match(stamp, std::regex("[1-9][0-9]{12}")), "timestamp", "not a millisecond time: " + stamp);
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The accepted window is 600000 ms on either side of the simulator's clock.
  require(std::llabs(std::stoll(stamp) - now) < 600000, "timestamp", "more than ten minutes off");

  // A nonce is (six leading digits * 36^4) mod 2^32 in base 36: at most
  // seven digits, no leading zero, a multiple of 256 below 2^32.
  const std::string nonce = req.header("VSS-Nonce");
  require(std::regex_match(nonce, std::regex("0|[1-9a-z][0-9a-z]{0,6}")), "nonce", "nonce form: " + nonce);
  unsigned long long nonce_value = std::stoull(nonce, nullptr, 36);
  // Seven base-36 digits can exceed 2^32, hence the range check. Example: "74" is 7 * 36 + 4 = 256
  // and passes, while "1a" is 46 and is refused.
  require(nonce_value < (1ULL << 32) && nonce_value % 256 == 0, "nonce", "not a value the nonce rule yields: " + nonce);

  Json body;
  if (has_body) {
    body = Json::parse(req.body, nullptr, false);
    require(!body.is_discarded() && body.is_object(), "json", "body is not a JSON object");
    // Re-serialising the parsed body must reproduce the sent text byte for byte, so extra spaces
    // or raw non-ASCII characters are refused.
    require(ascii_json(body) == req.body, "json-not-compact", "body differs from its compact \\u-escaped form");
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    // Member names must match body_keys exactly, in the order Json iterates them.
    require(keys == body_keys, "body-members", "body members or their order differ");
  }

  // std::map keeps the signed names sorted. authorizationToken and the raw body (as content) join
  // the set only when they are present.
  std::map<std::string, std::string> signed_set = {
      {"timestamp", stamp},        {"nonce", nonce},          {"tenantCode", "95667344"},
      {"appKey", opt.app_key},     {"deviceId", device_id},   {"deviceType", "WEB"},
  };
  if (has_token) signed_set["authorizationToken"] = token;
  if (has_body) signed_set["content"] = req.body;
  require(req.header("VSS-Sign") == gateway_signature("POST", signed_set, opt.app_secret), "signature",
          "VSS-Sign does not match the signed set");

  Json verified = Json::object();
  verified["body"] = body;
  verified["device_id"] = device_id;
  verified["token"] = token;
  return verified;
}

// The code is kept as given, so "4004" stays a string and 5001 stays a number in the reply.
Json coded_reply(const Json& code, const std::string& msg) {
  Json r = Json::object();
  r["code"] = code;
  r["msg"] = msg;
  return r;
}

}  // namespace

void add_gateway_routes(Router& router, SimState& state) {
  router.add_vendor(kQueryPath, VendorRoute{
      ReplyStyle::gateway,
      [&state](const SimRequest& req) {
        // The query body must hold exactly these three members, which are checked before their
        // values.
        Json v = verify_signed_request(req, state, {"clientId", "packageName", "deviceUuid"});
        const Json& body = v["body"];
        require(body["clientId"] == "VARO-WEB" && body["packageName"] == "com.cmcc.varo.web", "body-values",
                "clientId or packageName");
        require(body["deviceUuid"] == v["device_id"], "device-id", "deviceUuid differs from DeviceId");
        return v;
      },
      [&state](const SimRequest& req, const Json& v) {
        std::string hjq = state.create_qr(v["device_id"].get<std::string>());
        Json reply = Json::object();
        reply["code"] = 0;
        reply["msg"] = "success";
        // The QR link embeds the login token from create_qr under the caller's own Host.
        reply["data"] = "https://" + req.header("Host") + "/varo/qrlogin?from=web&token=" + hjq + "&t=1";
        return reply;
      }});

  router.add_vendor(kAuthPath, VendorRoute{
      ReplyStyle::gateway,
      [&state](const SimRequest& req) {
        Json v = verify_signed_request(req, state, {"token", "deviceUuid"});
        require(v["body"]["deviceUuid"] == v["device_id"], "device-id", "deviceUuid differs from DeviceId");
        return v;
      },
      [&state](const SimRequest&, const Json& v) {
        // The checks run in this order: an unknown token is reported first, then a device
        // mismatch, then expiry, and a login that is merely unconfirmed answers 5209.
        auto login = state.qr(v["body"]["token"].get<std::string>());
        if (!login) return coded_reply("4004", "登录令牌无效");
        if (login->device_id != v["device_id"]) return coded_reply("4005", "设备不匹配");
        if (login->expired) return coded_reply(5001, "二维码已失效，请重新获取");
        if (!login->confirmed) return coded_reply(5209, "等待扫码");
        Json reply = Json::object();
        reply["code"] = 0;
        reply["msg"] = "success";
        // Only a confirmed, unexpired login for the same device reaches here, and it gets a fresh
        // token from issue_gateway_token.
        reply["data"] = Json{{"phone", login->phone},
                             {"token", state.issue_gateway_token(login->phone, login->device_id)},
                             {"nickName", "用户"}};
        return reply;
      }});
}

}  // namespace vorlaine::sim

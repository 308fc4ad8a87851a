/*
 * Registers the three WebPlayer open-API routes on the Router, each as a pair: a verify function
 * that throws Violation at the first departure from the expected request, and an answer function
 * that builds the reply from what verify returned. verify_wrapped_request holds the checks shared
 * by all three, from the form field down to the signature. Login exchanges a gateway token known
 * to SimState for a new sdToken, which the device-list and relay-lookup routes then require. The
 * lambdas capture SimState by reference, so the state must outlive the router.
 */
#include "sim/player_api.h"

#include "sim/codec.h"

#include <chrono>

namespace vorlaine::sim {
namespace {

// Router::handle catches the Violation, records the rule and detail, and answers with a refusal
// naming the rule.
void require(bool ok, const char* rule, const std::string& detail) {
  if (!ok) throw Violation(rule, detail);
}

// Member names in the order items() yields them; the member-order checks compare this against an
// expected list.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// A number or null under the key fails as surely as a missing key.
bool is_text(const Json& params, const char* key) { return params.contains(key) && params[key].is_string(); }

// Checks the form field, the wrapping, the JSON form, the member order and
// the signature; returns the parameters.
Json verify_wrapped_request(const SimRequest& req, const SimState& state, std::vector<std::string> keys) {
  const SimOptions& opt = state.options();
  require(req.method == "POST", "method", "expected POST, got " + req.method);
  require(req.header("Content-Type") == "application/x-www-form-urlencoded", "content-type", req.header("Content-Type"));
  const std::string prefix = "_paramStr_=";
  require(req.body.starts_with(prefix), "form-field", "the body is not the single field _paramStr_");
  const std::string raw = req.body.substr(prefix.size());
  // A literal '&' would start a second form field.
  require(raw.find('&') == std::string::npos, "form-field", "more than one form field");
  auto wrapped = form_decode(raw);
  require(wrapped.has_value(), "form-encoding", "bad escape in the form field");
  // Decoding and re-encoding must give back the exact text, so any escape form_encode would not
  // itself produce makes the request fail.
  require(form_encode(*wrapped) == raw, "form-encoding", "the field is not in exact form encoding");

  std::string why;
  auto text = unwrap_request(*wrapped, why);
  require(text.has_value(), "wrapping", why);
  // Parsing with exceptions off yields a discarded value on bad text instead of throwing.
  Json params = Json::parse(*text, nullptr, false);
  require(!params.is_discarded() && params.is_object(), "json", "the unwrapped text is not a JSON object");
  // Extra whitespace or a different escaping of the same JSON makes the compact form differ, and
  // the request is refused.
  require(ascii_json(params) == *text, "json-not-compact", "the unwrapped text differs from its compact form");

  // keys is a copy, so appending leaves the caller's list alone; the request must carry the
  // route's members, then _timestamp, then signature, in exactly that order and nothing more.
  keys.push_back("_timestamp");
  keys.push_back("signature");
  require(keys_of(params) == keys, "body-members", "members or their order differ: " + params.dump());
  require(params["_timestamp"].is_number_integer(), "timestamp", "_timestamp is not an integer");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Both sides are epoch milliseconds: a timestamp nine minutes off passes, one of 600000 ms or
  // more fails.
  require(std::llabs(params["_timestamp"].get<long long>() - now) < 600000, "timestamp", "more than ten minutes off");
  require(params["signature"].is_string() && params["signature"] == player_signature(params, opt.webplayer_secret),
          "signature", "signature does not match");
  // This check comes after the signature check, so a bad signature is reported even when
  // productKey is also wrong.
  require(params["productKey"] == opt.product_key, "product-key", "unknown productKey");
  return params;
}

Json coded_reply(const Json& code, const std::string& msg) {
  Json r = Json::object();
  r["code"] = code;
  r["msg"] = msg;
  r["data"] = nullptr;
  return r;
}

Json ok_reply(const Json& code, Json data) {
  Json r = Json::object();
  r["code"] = code;
  r["msg"] = "";
  r["data"] = std::move(data);
  return r;
}

}  // namespace

void add_player_routes(Router& router, SimState& state) {
  router.add_vendor("/h5player/api/open/cloud/thirdLogin", VendorRoute{
      ReplyStyle::player,
      [&state](const SimRequest& req) {
        Json p = verify_wrapped_request(req, state, {"productKey", "account", "loginType", "extra"});
        require(p["loginType"] == "ZuRova", "body-values", "loginType");
        require(is_text(p, "account") && is_text(p, "extra"), "body-values", "account and extra are texts");
        const std::string extra_text = p["extra"].get<std::string>();
        // extra is a JSON text carried inside a string member and must itself be compact.
        Json extra = Json::parse(extra_text, nullptr, false);
        require(!extra.is_discarded() && extra.is_object() && ascii_json(extra) == extra_text, "extra",
                "extra is not compact JSON");
        require(keys_of(extra) == std::vector<std::string>{"token", "phone", "deviceType", "deviceId", "appName", "version"},
                "extra", "extra members or their order differ");
        require(extra["deviceType"] == "WEB" && extra["appName"] == "varo" && extra["version"] == "1.0.0", "extra",
                "extra values");
        require(extra["phone"] == p["account"], "extra", "account and extra.phone differ");
        // Handing the parsed extra to the answer spares it a second parse.
        return Json{{"params", p}, {"extra", extra}};
      },
      [&state](const SimRequest&, const Json& v) {
        const Json& extra = v["extra"];
        // A token that is not a string is treated the same as an unknown one.
        auto gateway = extra["token"].is_string() ? state.gateway_token(extra["token"].get<std::string>()) : std::nullopt;
        // An unknown token, or one issued for another phone, gives 401 before the device is
        // compared; only a known token on the wrong device gives 403.
        if (!gateway || gateway->phone != extra["phone"]) return coded_reply(401, "登录令牌无效");
        if (gateway->device_id != extra["deviceId"]) return coded_reply(403, "设备标识不一致");
        return ok_reply(200, Json{{"token", state.issue_sd_token(gateway->phone)}, {"expire", 21600}});
      }});

  router.add_vendor("/h5player/api/open/esd/deviceList", VendorRoute{
      ReplyStyle::player,
      [&state](const SimRequest& req) {
        Json p = verify_wrapped_request(req, state, {"token", "productKey", "deviceId", "shareId", "settingCodes"});
        require(p["deviceId"] == "" && p["shareId"] == "", "body-values", "deviceId and shareId are empty texts");
        // The list is compared as text, spaces included, so "[501,500,2067,1086,2045]" fails.
        require(p["settingCodes"] == "[501, 500, 2067, 1086, 2045]", "setting-codes", "settingCodes text differs");
        return p;
      },
      [&state](const SimRequest&, const Json& p) {
        // This route answers with codes as JSON strings, whereas the other two use numbers.
        if (!p["token"].is_string() || !state.sd_token_valid(p["token"].get<std::string>()))
          return coded_reply("401", "sdToken 已失效");
        return ok_reply("0", Json{{"devicelist", state.devices()}});
      }});

  router.add_vendor("/h5player/api/open/lookup/getRelayIp", VendorRoute{
      ReplyStyle::player,
      [&state](const SimRequest& req) {
        Json p = verify_wrapped_request(req, state, {"token", "productKey", "channelNo", "deviceId", "channel"});
        require(is_text(p, "channelNo") && is_text(p, "deviceId") && is_text(p, "channel"), "body-values",
                "channelNo, deviceId and channel are texts");
        return p;
      },
      [&state](const SimRequest&, const Json& p) {
        if (!p["token"].is_string() || !state.sd_token_valid(p["token"].get<std::string>()))
          return coded_reply(401, "sdToken 已失效");
        // A device with no relay entry gives 404; otherwise the relay entry becomes the reply's
        // data unchanged.
        auto relay = state.relay(p["deviceId"].get<std::string>());
        if (!relay) return coded_reply(404, "设备不存在");
        return ok_reply(0, *relay);
      }});
}

}  // namespace vorlaine::sim

#include "webplayer_api.h"

#include "base/ascii_json.h"
#include "base/crypto.h"
#include "base/utf16.h"
#include "net/errors.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace vorlaine {
namespace {

constexpr std::string_view kThirdLoginPath = "/h5player/api/open/cloud/thirdLogin";
constexpr std::string_view kDeviceListPath = "/h5player/api/open/esd/deviceList";
constexpr std::string_view kRelayPath = "/h5player/api/open/lookup/getRelayIp";
constexpr std::size_t kNoiseLength = 10;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Throws on any non-hex character. With the two or four digits js_unescape passes, the value is at
// most 0xFFFF.
unsigned parse_hex(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    int v = hex_value(c);
    if (v < 0) throw std::invalid_argument("escape with a non-hexadecimal digit");
    value = value * 16 + static_cast<unsigned>(v);
  }
  return value;
}

// A double written as the vendor's scripts write one: the shortest form that
// reads back the same, in fixed notation from 1e-4 up to 1e16, always with a
// decimal point or an exponent ("15000000000.0").
std::string real_text(double value) {
  char buf[400];
  double magnitude = std::fabs(value);
  // Zero and magnitudes in [1e-4, 1e16) use fixed notation, and to_chars without a precision gives
  // the shortest round-trip digits. 3.0 prints as "3" and gets ".0" appended, while 2.5 stays
  // "2.5".
  auto format = (magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16)) ? std::chars_format::fixed
                                                                            : std::chars_format::scientific;
  auto res = std::to_chars(buf, buf + sizeof buf, value, format);
  std::string text(buf, res.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A value as the text it stands for: strings as they are, whole numbers in
// decimal, other values as compact JSON.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Unsigned first: is_number_integer() holds for unsigned values too.
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return real_text(value.get<double>());
  // Booleans print capitalised as "True" and "False", and this is also the text that sign_with
  // hashes for them.
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "";
  return dump_ascii_compact(value);
}

// Numbers are compared as doubles, so 0 and 0.0 are both false, and so are empty strings, arrays
// and objects.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The member `key` of `object`, null when `object` is no object or lacks it.
Json member(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// `first` unless it is missing or empty, else `second`.
Json either(const Json& object, const char* first, const char* second) {
  Json value = member(object, first);
  return truthy(value) ? value : member(object, second);
}

bool numeric_zero(const Json& code) {
  return (code.is_number() && !code.is_boolean() && code.get<double>() == 0) ||
         (code.is_string() && code.get<std::string>() == "0");
}

// The first truthy source wins: "msg", then "data" when data_counts is set, else the prefix
// followed by the whole reply as compact JSON.
std::string refusal_text(const Json& reply, std::string_view fallback_prefix, bool data_counts) {
  Json msg = member(reply, "msg");
  if (truthy(msg)) return value_text(msg);
  if (data_counts) {
    Json data = member(reply, "data");
    if (truthy(data)) return value_text(data);
  }
  return std::string(fallback_prefix) + dump_compact(reply);
}

// The search restarts after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

}  // namespace

// Any exception from unwrapping, or from parsing the unwrapped text, falls back to a plain parse
// that does not throw. Anything that is not a JSON object is a TransportError.
Json webplayer_reply_object(std::string_view body) {
  Json parsed;
  try {
    parsed = Json::parse(WebPlayerClient::decompile_param(body));
  } catch (const std::exception&) {
    parsed = Json::parse(body, nullptr, false);  // some replies come plain
  }
  if (parsed.is_discarded() || !parsed.is_object()) throw net::TransportError("WebPlayer API reply cannot be read");
  return parsed;
}

WebPlayerClient::WebPlayerClient(VendorConfig config, std::string sd_token, std::string product_key)
    : config_(std::move(config)),
      product_key_(product_key.empty() ? config_.product_key : std::move(product_key)),
      http_(net::HttpsOptions{config_.ca_file, config_.timeout}),
      sd_token_(std::move(sd_token)) {}

std::string WebPlayerClient::sd_token() const {
  std::lock_guard lock(mutex_);
  return sd_token_;
}

// An unset base throws MissingSetting. Trailing slashes are removed so that the API paths, which
// start with "/", join with one slash.
std::string WebPlayerClient::base() const {
  std::string base = config_.require(config_.webplayer_base, "VARO_WEBPLAYER_BASE");
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Keeps ASCII letters, digits and "@*_+-./". Every other byte, including a space and each byte of
// a UTF-8 sequence, becomes upper-case %XX.
std::string WebPlayerClient::js_escape(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || std::string_view("@*_+-./").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// Produces UTF-16 units: "%u" plus four hex digits is one unit, "%" plus two is one unit, and an
// unescaped UTF-8 sequence is converted whole. A "%" with too few characters after it stays a
// plain character, and a "%" followed by non-hex digits throws.
std::u16string WebPlayerClient::js_unescape(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t rest = text.size() - i - 1;  // characters after this one
    if (text[i] == '%' && rest >= 5 && text[i + 1] == 'u') {
      out.push_back(static_cast<char16_t>(parse_hex(text.substr(i + 2, 4))));
      i += 6;
    } else if (text[i] == '%' && rest >= 2) {
      out.push_back(static_cast<char16_t>(parse_hex(text.substr(i + 1, 2))));
      i += 3;
    } else {
      // A plain character: take the whole UTF-8 sequence it starts.
      std::size_t len = 1;
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
      out += utf8_to_utf16(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string WebPlayerClient::compile_param(std::string_view text) { return compile_param(text, random_unit()); }

// Swaps the halves, putting the second half first, then escapes the text and Base64-encodes it
// behind ten noise characters. "abcde" has h = 2 and becomes "cdeab". The noise is the text of
// 1e10·r + 1e10, which lies in [1e10, 2e10): r = 0.5 gives "15000000000.0", and the first ten
// Base64 characters of that form the prefix.
std::string WebPlayerClient::compile_param(std::string_view text, double noise_random) {
  std::size_t h = text.size() / 2;
  std::string rotated = std::string(text.substr(h)) + std::string(text.substr(0, h));
  std::string noise = base64_encode(real_text(1e10 * noise_random + 1e10)).substr(0, kNoiseLength);
  return noise + base64_encode(js_escape(rotated));
}

// Characters outside the Base64 alphabet are dropped before decoding. The halves are swapped back
// in UTF-16 units: with 5 units h = 2, so the last 2 move in front of the first 3 and "cdeab"
// returns to "abcde". Invalid Base64, invalid UTF-8 or a bad escape throws.
std::string WebPlayerClient::decompile_param(std::string_view text) {
  std::string_view payload = text.size() > kNoiseLength ? text.substr(kNoiseLength) : std::string_view();
  std::string kept;
  for (char c : payload)
    if (is_alnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') kept.push_back(c);
  auto decoded = base64_decode(kept);
  if (!decoded) throw std::invalid_argument("wrapping is not Base64");
  utf8_to_utf16(*decoded);  // throws when the bytes are not UTF-8 text
  std::u16string units = js_unescape(*decoded);
  std::size_t h = units.size() / 2;
  std::u16string restored = units.substr(units.size() - h) + units.substr(0, units.size() - h);
  return utf16_to_utf8(restored);
}

// Sorted names are appended as name=value after the secret, with no separator between pairs:
// secret "s" with {"b": 2, "a": "x"} hashes "sa=xb=2". "signature" and null members are left out,
// so a body that already carries a signature signs the same.
std::string WebPlayerClient::sign_with(std::string_view secret, const Json& params) {
  std::vector<std::string> names;
  for (const auto& [name, value] : params.items())
    if (name != "signature" && !value.is_null()) names.push_back(name);
  std::sort(names.begin(), names.end());  // byte order of UTF-8 is code point order
  std::string text(secret);
  for (const auto& name : names) text += name + "=" + value_text(params.at(name));
  return md5_hex(text);
}

std::string WebPlayerClient::sign(const Json& params) const {
  return sign_with(config_.require(config_.webplayer_secret, "VARO_WEBPLAYER_SECRET"), params);
}

// A space becomes "+", and every byte other than ASCII letters, digits and "_.-~" becomes %XX, so
// "a b/c" gives "a+b%2Fc".
std::string WebPlayerClient::form_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (is_alnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string WebPlayerClient::setting_codes_text() {
  std::string text = "[";
  for (std::size_t i = 0; i < SETTING_CODES.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(SETTING_CODES[i]);
  }
  return text + "]";
}

// A params value that is not an object is replaced by an empty one. The timestamp is added before
// signing, so it is covered by the signature. Any status outside 200–299 is a TransportError.
Json WebPlayerClient::request(const std::string& path, const Json& params) {
  const std::string address = base() + path;
  Json body = params.is_object() ? params : Json::object();
  body["_timestamp"] = now_ms();
  body["signature"] = sign(body);
  std::string form = "_paramStr_=" + form_encode(compile_param(dump_ascii_compact(body)));

  auto reply = http_.request("POST", address, {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  if (reply.status < 200 || reply.status > 299)
    throw net::TransportError("WebPlayer API answered HTTP " + std::to_string(reply.status));
  return webplayer_reply_object(reply.body);
}

// The gateway login travels inside "extra" as a JSON string, not as a nested object. The token is
// stored only after the code, as text "200" or "0", and a truthy data.token have been checked, so
// on a refusal the previous token stays.
std::string WebPlayerClient::third_login(const std::string& phone, const std::string& gateway_token,
                                         const std::string& device_id) {
  Json extra = Json::object();
  extra["token"] = gateway_token;
  extra["phone"] = phone;
  extra["deviceType"] = "WEB";
  extra["deviceId"] = device_id;
  extra["appName"] = "varo";
  extra["version"] = "1.0.0";
  Json params = Json::object();
  params["productKey"] = config_.require(product_key_, "VARO_PRODUCT_KEY");
  params["account"] = phone;
  params["loginType"] = "ZuRova";
  params["extra"] = dump_ascii_compact(extra);

  Json reply = request(std::string(kThirdLoginPath), params);
  std::string code = value_text(member(reply, "code"));
  if (code != "200" && code != "0") throw net::Refusal(refusal_text(reply, "thirdLogin failed: ", true));
  Json token = member(member(reply, "data"), "token");
  if (!truthy(token)) throw net::Refusal("thirdLogin no token: " + dump_compact(reply));
  std::string sd_token = value_text(token);
  {
    std::lock_guard lock(mutex_);
    sd_token_ = sd_token;
  }
  return sd_token;
}

Json WebPlayerClient::device_list() {
  std::string token = sd_token();
  // Refuses without sending a request when no token is stored. A missing or non-array devicelist
  // gives an empty array rather than an error.
  if (token.empty()) throw net::Refusal("未登录 WebPlayer");
  Json params = Json::object();
  params["token"] = token;
  params["productKey"] = config_.require(product_key_, "VARO_PRODUCT_KEY");
  params["deviceId"] = "";
  params["shareId"] = "";
  params["settingCodes"] = setting_codes_text();

  Json reply = request(std::string(kDeviceListPath), params);
  std::string code = value_text(member(reply, "code"));
  if (code != "0" && code != "200") throw net::Refusal(refusal_text(reply, "deviceList failed: ", false));
  Json list = member(member(reply, "data"), "devicelist");
  return list.is_array() ? list : Json::array();
}

Json WebPlayerClient::get_relay(const std::string& device_id, const std::string& channel, const std::string& channel_no) {
  // Unlike device_list, sends the current token even when it is empty.
  Json params = Json::object();
  params["token"] = sd_token();
  params["productKey"] = config_.require(product_key_, "VARO_PRODUCT_KEY");
  params["channelNo"] = channel_no;
  params["deviceId"] = device_id;
  params["channel"] = channel;

  Json reply = request(std::string(kRelayPath), params);
  // Only a numeric or text zero code is accepted here, so "200" is a refusal; a data member that
  // is not an object becomes {}.
  if (!numeric_zero(member(reply, "code"))) throw net::Refusal(refusal_text(reply, "getRelay failed: ", false));
  Json data = member(reply, "data");
  return data.is_object() ? data : Json::object();
}

std::string WebPlayerClient::build_play_url(const Json& device, const Json& relay) const {
  return build_play_url(device, relay, random_unit(), now_ms());
}

std::string WebPlayerClient::build_play_url(const Json& device, const Json& relay, double random,
                                            std::int64_t now) const {
  std::string device_id = value_text(either(device, "deviceid", "deviceId"));

  std::string host = value_text(member(device, "region"));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto cds = host.rfind("/cds"); cds != std::string::npos) host.resize(cds);
  if (!host.starts_with("http") && !host.starts_with("ws")) host = "https://" + host;

  Json iplist = member(device, "iplist");
  Json first_entry = iplist.is_array() && !iplist.empty() ? iplist.front() : Json();
  std::string channel = value_text(member(first_entry, "channelname"));
  if (channel.empty()) channel = "720p";

  // privateip wins over relayhost when truthy. The port comes from the relay, else from the first
  // iplist entry, and relayServer is sent empty when host or port is missing.
  Json relay_host = either(relay, "privateip", "relayhost");
  Json relay_port = member(relay, "relayport");
  if (!truthy(relay_port)) relay_port = member(first_entry, "relayport");
  std::string relay_server;
  if (truthy(relay_host) && truthy(relay_port)) relay_server = value_text(relay_host) + ":" + value_text(relay_port);

  // floor(random·1e16) is followed directly by the time: random 0.25 and now 1000 give
  // "WEBCLIENT_H5_25000000000000001000".
  std::string client_id = "WEBCLIENT_H5_" +
                          std::to_string(static_cast<std::uint64_t>(std::floor(random * 1e16))) +
                          std::to_string(now);
  // The parameters go out in this order, and empty values are still sent as "name=". The token is
  // whatever third_login has stored at the time of the call.
  const std::pair<const char*, std::string> query[] = {
      {"requestTime", std::to_string(now)},
      {"productKey", product_key_},
      {"deviceId", device_id},
      {"channelNo", ""},
      {"token", sd_token()},
      {"hasAudio", "true"},
      {"region", ""},
      {"isPermanentStorage", "false"},
      {"channel", channel},
      {"deviceName", ""},
      {"clientId", client_id},
      {"shareId", value_text(member(device, "shareid"))},
      {"relayServer", relay_server},
      {"isSDCardPlayback", "false"},
      {"preConnect", "false"},
      {"releaseVersion", "dev_version"},
      {"isSupportWASM", "1"},
  };
  // Only the scheme is rewritten: https becomes wss and http becomes ws, and a region already
  // starting with ws is kept. Names and values are form-encoded, so a space in a value becomes
  // "+".
  std::string address = replace_all(replace_all(host, "https://", "wss://"), "http://", "ws://") + "/h5player/live?";
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) address.push_back('&');
    first = false;
    address += form_encode(name) + "=" + form_encode(value);
  }
  return address;
}

}  // namespace vorlaine

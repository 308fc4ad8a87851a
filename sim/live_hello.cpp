/*
 * Checks a live relay hello, a form-encoded query text, against a fixed member list and a set of
 * rules, and returns every broken rule instead of stopping at the first. check_hello splits the
 * text on '&', decodes each member, then checks the member order, the fixed values, the time and
 * client id formats, and finally the caller's HelloRules. The decoded members land in
 * HelloCheck::fields, where later checks read them through a lookup that gives "" for an absent
 * member.
 */
#include "sim/live_hello.h"

#include "sim/codec.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace vorlaine::sim {
namespace {

// Always yields at least one part: "" gives {""}, and "a&&b" gives an empty middle part, which
// check_hello then reports as not being name=value.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The empty string is not all digits, so a missing member or a bare prefix fails the digit checks.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

const std::vector<std::string>& hello_members() {
  static const std::vector<std::string> members = {
      "requestTime", "productKey", "deviceId", "channelNo", "token", "hasAudio", "region", "isPermanentStorage",
      "channel", "deviceName", "clientId", "shareId", "relayServer", "isSDCardPlayback", "preConnect",
      "releaseVersion", "isSupportWASM"};
  return members;
}

HelloCheck check_hello(std::string_view hello, const HelloRules& rules) {
  HelloCheck check;
  auto broke = [&](std::string rule, std::string detail) { check.violations.emplace_back(std::move(rule), std::move(detail)); };

  std::vector<std::string> names;
  for (const auto& pair : split(hello, '&')) {
    auto eq = pair.find('=');
    std::string raw_name = pair.substr(0, eq);
    std::string raw_value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    auto name = form_decode(raw_name);
    auto value = form_decode(raw_value);
    // A member that cannot be decoded is skipped, not stored, so the member-order check below also
    // fails for that hello.
    if (eq == std::string::npos || !name || !value) {
      broke("hello-encoding", "a member is not name=value in form encoding");
      continue;
    }
    // Re-encoding the decoded text must give back the raw text, so an encoding that decodes
    // correctly but differs from the canonical form still counts as broken.
    if (form_encode(*name) != raw_name || form_encode(*value) != raw_value)
      broke("hello-encoding", "member " + *name + " is not in exact form encoding");
    names.push_back(*name);
    // A repeated name keeps its last value here, but the repeat still breaks the exact list
    // comparison below.
    check.fields[*name] = *value;
  }
  // Whole-vector equality, so a missing, extra, repeated or reordered member all break the same
  // rule.
  if (names != hello_members()) {
    std::string got;
    for (const auto& n : names) got += (got.empty() ? "" : ",") + n;
    broke("hello-members", "members or their order differ: " + got);
  }

  auto field = [&](const std::string& name) {
    auto it = check.fields.find(name);
    return it == check.fields.end() ? std::string() : it->second;
  };
  check.device_id = field("deviceId");
  check.pre_connect = field("preConnect") == "true";

  const std::pair<const char*, const char*> fixed[] = {
      {"channelNo", ""},         {"hasAudio", "true"},       {"region", ""},     {"isPermanentStorage", "false"},
      {"deviceName", ""},        {"isSDCardPlayback", "false"}, {"preConnect", "false"},
      {"releaseVersion", "dev_version"}, {"isSupportWASM", "1"}};
  for (const auto& [name, expected] : fixed)
    if (field(name) != expected) broke("hello-values", std::string(name) + " is \"" + field(name) + "\", not \"" + expected + "\"");

  const std::string request_time = field("requestTime");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // all_digits is checked first, so stoll never sees an empty or non-digit string; the first 18
  // digits always fit in a long long. The time may differ from now by up to ten minutes (600000
  // ms) either way.
  if (!all_digits(request_time) || std::llabs(std::stoll(request_time.substr(0, 18)) - now) > 600000)
    broke("request-time", "requestTime is not the current time in milliseconds");

  const std::string client_id = field("clientId");
  // starts_with guarantees at least 13 characters, so substr(13) cannot throw, and all_digits then
  // requires at least one digit after the prefix.
  if (!client_id.starts_with("WEBCLIENT_H5_") || !all_digits(std::string_view(client_id).substr(13)))
    broke("client-id", "clientId is not WEBCLIENT_H5_ followed by digits");
  if (field("channel").empty()) broke("hello-values", "channel is empty");

  // Each cloud-side check applies only when its rule is set; an empty key, an empty relay server
  // or a null callback accepts any value.
  if (!rules.product_key.empty() && field("productKey") != rules.product_key)
    broke("product-key", "unknown productKey " + field("productKey"));
  if (!rules.relay_server.empty() && field("relayServer") != rules.relay_server)
    broke("relay-server", "relayServer is \"" + field("relayServer") + "\", not \"" + rules.relay_server + "\"");
  if (rules.device_known && !rules.device_known(check.device_id)) broke("device", "unknown device " + check.device_id);
  if (rules.token_valid && !rules.token_valid(field("token"))) broke("token", "the token is not valid");
  return check;
}

}  // namespace vorlaine::sim

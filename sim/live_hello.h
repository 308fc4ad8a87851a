// What a live relay expects of a connection's hello: the live address's
// query text, sent as the one text message after the opening handshake.
// The members come in a fixed order, in exact form encoding, with fixed
// values where the player sends fixed values; the token, device and product
// key must be ones the cloud knows.
//
// Thread-safety: no state of its own; the callbacks in HelloRules are called
// on the checking thread and must be safe there.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlaine::sim {

// The hello's members, in the order the player sends them.
const std::vector<std::string>& hello_members();

struct HelloRules {
  std::string product_key;                               // "" accepts any
  std::string relay_server;                              // expected relayServer; "" accepts any
  std::function<bool(const std::string&)> token_valid;   // null accepts any token
  std::function<bool(const std::string&)> device_known;  // null accepts any device
};

struct HelloCheck {
  std::map<std::string, std::string> fields;  // decoded values
  std::string device_id;
  bool pre_connect = false;  // "preConnect=true": the relay answers such a hello with silence
  // Broken rules: (rule, detail). The detail never holds the token.
  std::vector<std::pair<std::string, std::string>> violations;
  bool ok() const { return violations.empty(); }
};

HelloCheck check_hello(std::string_view hello, const HelloRules& rules);

}  // namespace vorlaine::sim

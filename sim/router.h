// Dispatches simulator requests by path. A vendor route first verifies the
// request against every format and signature rule (a broken rule is recorded
// in the verification log and refused the way the vendor refuses), then any
// queued fault for the path applies, then the route answers. Control routes
// (under /__sim/) skip all of that.
//
// Thread-safety: routes are added before serving starts; handle() then runs
// on many connection threads at once.
#pragma once

#include "base/json.h"
#include "sim/https_server.h"
#include "sim/state.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace vorlaine::sim {

// A request that breaks a rule of the vendor's protocol.
class Violation : public std::runtime_error {
 public:
  Violation(std::string rule, const std::string& detail) : std::runtime_error(detail), rule_(std::move(rule)) {}
  const std::string& rule() const { return rule_; }

 private:
  std::string rule_;
};

enum class ReplyStyle {
  gateway,  // plain JSON
  player,   // wrapped, plain every few replies
};

struct VendorRoute {
  ReplyStyle style = ReplyStyle::gateway;
  // Throws Violation; returns what answer() needs of the request.
  std::function<Json(const SimRequest&)> verify;
  // The reply object for a verified request.
  std::function<Json(const SimRequest&, const Json& verified)> answer;
};

class Router {
 public:
  explicit Router(SimState& state) : state_(state) {}

  void add_vendor(const std::string& path, VendorRoute route) { vendor_[path] = std::move(route); }
  void add_control(const std::string& method, const std::string& path,
                   std::function<SimReply(const SimRequest&)> handler) {
    control_[method + " " + path] = std::move(handler);
  }

  SimReply handle(const SimRequest& request);

 private:
  SimReply encode(ReplyStyle style, const Json& reply, bool plain);

  SimState& state_;
  std::map<std::string, VendorRoute> vendor_;
  std::map<std::string, std::function<SimReply(const SimRequest&)>> control_;
};

SimReply json_reply(const Json& body, int status = 200);

}  // namespace vorlaine::sim

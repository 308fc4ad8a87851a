/*
 * Registers the simulator's control endpoints on a Router. Each handler reads an optional JSON
 * body, turns it into one call on SimState or LiveRelay, and answers with JSON, usually {"ok":
 * true}. Fault specs go through fault_from_json or live_fault_from_json, which fill in defaults
 * and reject unknown kinds. Only the two fault routes catch those errors, answering 400. Handlers
 * hold the state and the relay by reference, so both must outlive every request the router serves.
 */
#include "sim/control.h"

#include <algorithm>

namespace vorlaine::sim {
namespace {

// An empty body stands for an empty object, so routes whose members are all optional can be called
// with no body. Text that is not JSON throws std::invalid_argument, which leaves the handler
// unless the route catches it.
Json body_of(const SimRequest& req) {
  if (req.body.empty()) return Json::object();
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) throw std::invalid_argument("control body is not JSON");
  return body;
}

SimReply ok() { return json_reply(Json{{"ok", true}}); }

// Yields "" when the body is not an object, or when the member is absent or not a string; the
// route then passes that empty token, phone or device id on unchanged.
std::string text_member(const Json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
}

}  // namespace

// Missing members take defaults: status 500, delay_ms 0, body {}, wrapped true, count 1. A missing
// kind reads as "" and so is rejected below. A member of the wrong type makes value() throw as
// well.
Fault fault_from_json(const Json& spec) {
  Fault f;
  f.path = spec.value("path", std::string());
  f.kind = spec.value("kind", std::string());
  f.status = spec.value("status", 500);
  f.delay_ms = spec.value("delay_ms", 0);
  f.body = spec.contains("body") ? spec["body"] : Json::object();
  f.wrapped = spec.value("wrapped", true);
  f.count = spec.value("count", 1);
  static const char* kinds[] = {"status", "redirect", "delay", "drop", "broken", "reply", "plain"};
  if (std::find(std::begin(kinds), std::end(kinds), f.kind) == std::end(kinds))
    throw std::invalid_argument("unknown fault kind: " + f.kind);
  return f;
}

// `connections` is copied into the stats handler and called again on each GET /__sim/stats.
void add_control_routes(Router& router, SimState& state, std::function<std::size_t()> connections) {
  router.add_control("GET", "/__sim/violations",
                     [&state](const SimRequest&) { return json_reply(Json{{"violations", state.violations()}}); });
  router.add_control("DELETE", "/__sim/violations", [&state](const SimRequest&) {
    state.clear_violations();
    return ok();
  });
  router.add_control("POST", "/__sim/faults", [&state](const SimRequest& req) {
    try {
      state.add_fault(fault_from_json(body_of(req)));
    } catch (const std::exception& e) {
      return json_reply(Json{{"error", e.what()}}, 400);
    }
    return ok();
  });
  router.add_control("DELETE", "/__sim/faults", [&state](const SimRequest&) {
    state.clear_faults();
    return ok();
  });
  router.add_control("POST", "/__sim/qr/confirm", [&state](const SimRequest& req) {
    Json body = body_of(req);
    // A false result from confirm_qr becomes a 404 carrying {"ok": false}.
    bool done = state.confirm_qr(text_member(body, "hjq_token"), text_member(body, "phone"));
    return json_reply(Json{{"ok", done}}, done ? 200 : 404);
  });
  router.add_control("POST", "/__sim/qr/expire", [&state](const SimRequest& req) {
    bool done = state.expire_qr(text_member(body_of(req), "hjq_token"));
    return json_reply(Json{{"ok", done}}, done ? 200 : 404);
  });
  router.add_control("PUT", "/__sim/devices", [&state](const SimRequest& req) {
    Json devices = body_of(req);
    // Anything but an array is refused with 400 before SimState sees it.
    if (!devices.is_array()) return json_reply(Json{{"error", "expected a JSON array"}}, 400);
    state.set_devices(devices);
    return ok();
  });
  router.add_control("PUT", "/__sim/relays", [&state](const SimRequest& req) {
    Json relays = body_of(req);
    if (!relays.is_object()) return json_reply(Json{{"error", "expected a JSON object"}}, 400);
    state.set_relays(relays);
    return ok();
  });
  router.add_control("PUT", "/__sim/config", [&state](const SimRequest& req) {
    Json body = body_of(req);
    // Each member is optional and applied on its own. get<int>() throws for a non-integer value,
    // and this route does not catch it.
    if (body.contains("plain_every")) state.set_plain_every(body["plain_every"].get<int>());
    if (body.contains("qr_auto_confirm_ms")) state.set_qr_auto_confirm_ms(body["qr_auto_confirm_ms"].get<int>());
    return ok();
  });
  router.add_control("POST", "/__sim/sdtokens/revoke", [&state](const SimRequest&) {
    state.revoke_sd_tokens();
    return ok();
  });
  router.add_control("GET", "/__sim/secrets", [&state](const SimRequest&) { return json_reply(state.secrets()); });
  router.add_control("GET", "/__sim/stats", [&state, connections](const SimRequest&) {
    return json_reply(Json{{"connections", connections()}, {"last_server_name", state.last_server_name()}});
  });
  // Registered for both GET and POST. The answer looks like an ordinary success (code 0), while
  // the violation stays in the log for GET /__sim/violations.
  for (const char* method : {"GET", "POST"}) {
    router.add_control(method, "/__sim/redirected", [&state](const SimRequest& req) {
      state.record_violation(req.path, "redirect-followed", "a client followed a redirect");
      return json_reply(Json{{"code", 0}, {"msg", "redirected"}, {"data", nullptr}});
    });
  }
}

// Follows the same pattern as fault_from_json. The defaults are connections 1, after 0 and status
// 403; an unknown or missing kind throws std::invalid_argument.
LiveFault live_fault_from_json(const Json& spec) {
  static const std::pair<const char*, LiveFaultKind> kinds[] = {
      {"refuse", LiveFaultKind::refuse},   {"drop", LiveFaultKind::drop},
      {"close", LiveFaultKind::close},     {"silent", LiveFaultKind::silent},
      {"no_header", LiveFaultKind::no_header}, {"second_header", LiveFaultKind::second_header},
      {"burst", LiveFaultKind::burst}};
  const std::string kind = spec.value("kind", std::string());
  LiveFault f;
  auto it = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& k) { return kind == k.first; });
  if (it == std::end(kinds)) throw std::invalid_argument("unknown live fault kind: " + kind);
  f.kind = it->second;
  f.device_id = spec.value("device_id", std::string());
  f.connections = spec.value("connections", 1);
  f.after = spec.value("after", 0LL);
  f.status = spec.value("status", 403);
  return f;
}

void add_live_control_routes(Router& router, LiveRelay& relay) {
  router.add_control("POST", "/__sim/live/faults", [&relay](const SimRequest& req) {
    try {
      relay.add_fault(live_fault_from_json(body_of(req)));
    } catch (const std::exception& e) {
      return json_reply(Json{{"error", e.what()}}, 400);
    }
    return ok();
  });
  router.add_control("DELETE", "/__sim/live/faults", [&relay](const SimRequest&) {
    relay.clear_faults();
    return ok();
  });
  router.add_control("POST", "/__sim/live/cut", [&relay](const SimRequest& req) {
    // The reply carries whatever count LiveRelay::cut returns; a missing device_id is passed on as
    // "".
    return json_reply(Json{{"cut", relay.cut(text_member(body_of(req), "device_id"))}});
  });
}

}  // namespace vorlaine::sim

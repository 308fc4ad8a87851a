/*
 * Dispatches each simulator request and encodes its reply. Control routes, keyed by method and
 * path, are tried first; other /__sim/ paths get 404; vendor routes are keyed by path alone and
 * run verify, then any queued fault, then answer, and the reply is encoded in the route's style.
 * Verification failures and unknown vendor paths are recorded in SimState as violations.
 */
#include "sim/router.h"

#include "base/log.h"
#include "sim/codec.h"

namespace vorlaine::sim {

SimReply json_reply(const Json& body, int status) {
  return SimReply{status, {{"Content-Type", "application/json;charset=UTF-8"}}, body.dump()};
}

SimReply Router::encode(ReplyStyle style, const Json& reply, bool plain) {
  if (style == ReplyStyle::gateway || plain) return json_reply(reply);
  // Player replies are wrapped text with status 200; gateway replies, and player replies marked
  // plain, go out as bare JSON.
  return SimReply{200, {{"Content-Type", "text/plain;charset=UTF-8"}}, wrap_reply(reply.dump())};
}

SimReply Router::handle(const SimRequest& request) {
  if (state_.options().verbose) log_line("sim", request.method + " " + request.path);
  if (auto it = control_.find(request.method + " " + request.path); it != control_.end()) return it->second(request);
  // Unknown control calls are not recorded as violations.
  if (request.path.starts_with("/__sim/")) return json_reply(Json{{"error", "no such control call"}}, 404);
  auto it = vendor_.find(request.path);
  if (it == vendor_.end()) {
    state_.record_violation(request.path, "unknown-path", request.method + " " + request.path);
    return json_reply(Json{{"code", 404}, {"msg", "not found"}}, 404);
  }
  const VendorRoute& route = it->second;
  state_.note_server_name(request.server_name);

  Json verified;
  try {
    verified = route.verify(request);
  } catch (const Violation& v) {
    state_.record_violation(request.path, v.rule(), v.what());
    Json refusal = route.style == ReplyStyle::gateway ? Json{{"code", "4010"}, {"msg", "验签失败: " + v.rule()}}
                                                      : Json{{"code", 40001}, {"msg", "参数校验失败: " + v.rule()}};
    return encode(route.style, refusal, false);
  }

  // The plain-reply counter is consulted on every verified player request, even when a fault then
  // replaces the reply.
  bool plain = route.style == ReplyStyle::player && state_.next_reply_plain();
  int delay_ms = 0;
  // take_fault consumes at most one fault for this path per request.
  if (auto fault = state_.take_fault(request.path)) {
    if (fault->kind == "status") return SimReply{fault->status, {{"Content-Type", "text/html"}}, "<html>upstream failure</html>"};
    if (fault->kind == "redirect") {
      std::string location = "https://" + request.header("Host") + "/__sim/redirected";
      return SimReply{302, {{"Location", location}}, ""};
    }
    // A reply with the last flag set and no body.
    if (fault->kind == "drop") return SimReply{200, {}, "", 0, true};
    if (fault->kind == "broken") return SimReply{200, {{"Content-Type", "text/plain"}}, "MTUwMDAwMD%%not-wrapped{"};
    if (fault->kind == "reply") return encode(route.style, fault->body, !fault->wrapped);
    if (fault->kind == "plain") plain = true;
    if (fault->kind == "delay") delay_ms = fault->delay_ms;
  }
  SimReply reply = encode(route.style, route.answer(request, verified), plain);
  reply.delay_ms = delay_ms;
  return reply;
}

}  // namespace vorlaine::sim

// The routing table and the order in which a request is handled:
//   1. match path and method (404, 307 to the other trailing-slash form, 405 with Allow);
//   2. the web-session rule (401 before anything else is looked at);
//   3. validation of query and body (422 with every field error);
//   4. the handler (HttpError -> error body; anything else -> 500 plain text, trace logged).
// Routes are added before serving starts; afterwards the router is read-only
// and handle() may run on many threads at once.
#pragma once

#include "http/message.h"
#include "http/validation.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorlaine::http {

enum class Access { Open, Session };

using Handler = std::function<Response(Request&)>;

struct Route {
  std::set<std::string> methods;  // GET also serves HEAD
  std::string pattern;            // "/api/devices/{device_id}/play", "/static/{path:path}"
  Access access = Access::Open;
  std::vector<Field> query;
  std::optional<BodySchema> body;
  Handler handler;
};

// The detail of a request that lacks the web session.
inline constexpr const char* kNotLoggedIn = "未登录，请扫码";

class Router {
 public:
  void add(Route route);

  // Decides whether a request holds the web session. Until one is set, no
  // request does, so every route that requires it answers 401.
  void set_session_check(std::function<bool(const Request&)> check);

  // Never throws.
  Response handle(Request& request) const;

 private:
  bool match(const Route& route, const std::string& path, std::map<std::string, std::string>* params) const;
  std::vector<const Route*> routes_for(const std::string& path) const;

  std::vector<Route> routes_;
  std::function<bool(const Request&)> session_check_;
};

}  // namespace vorlaine::http

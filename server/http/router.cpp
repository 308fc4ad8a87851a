/*
 * Keeps the route table and carries each request through it. routes_for collects every route whose
 * pattern matches the path. handle picks the first that accepts the method, applies the session
 * rule and validation, runs the handler and turns whatever it throws into an answer. match both
 * tests a pattern and, for the chosen route, fills the path parameters.
 */
#include "http/router.h"

#include "base/log.h"

#include <exception>
#include <typeinfo>

namespace vorlaine::http {
namespace {

// Drops the leading slash and keeps empty segments: "/a/b/" gives a, b and "", and "/" gives one
// empty segment.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The set keeps names sorted, so {POST, GET} yields "GET, HEAD, POST".
std::string allow_header(const std::set<std::string>& methods) {
  std::set<std::string> all = methods;
  if (all.count("GET")) all.insert("HEAD");
  std::string out;
  for (const auto& m : all) out += (out.empty() ? "" : ", ") + m;
  return out;
}

}  // namespace

void Router::add(Route route) { routes_.push_back(std::move(route)); }

void Router::set_session_check(std::function<bool(const Request&)> check) { session_check_ = std::move(check); }

bool Router::match(const Route& route, const std::string& path, std::map<std::string, std::string>* params) const {
  if (path.empty() || path[0] != '/') return false;
  auto want = split_path(route.pattern);
  // A trailing "{name:path}" takes the rest of the path, slashes included.
  bool rest = !want.empty() && want.back().starts_with("{") && want.back().ends_with(":path}");
  // For "/static/{path:path}" the prefix is "/static/". "/static/css/a.css" binds path to
  // "css/a.css", and "/static/" itself binds an empty value. The size-7 cut strips the braces and
  // ":path".
  if (rest) {
    std::string prefix;
    for (size_t i = 0; i + 1 < want.size(); ++i) prefix += "/" + want[i];
    prefix += "/";
    if (!path.starts_with(prefix)) return false;
    if (params) {
      std::string name = want.back().substr(1, want.back().size() - 7);
      (*params)[name] = path.substr(prefix.size());
    }
    return true;
  }
  auto got = split_path(path);
  if (got.size() != want.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    // A placeholder needs a name between its braces and a non-empty segment, and literal segments
    // compare case-sensitively. Parameters are written only once every segment fits.
    if (w.size() > 2 && w.front() == '{' && w.back() == '}') {
      if (got[i].empty()) return false;
      found[w.substr(1, w.size() - 2)] = got[i];
    } else if (w != got[i]) {
      return false;
    }
  }
  if (params) *params = std::move(found);
  return true;
}

std::vector<const Route*> Router::routes_for(const std::string& path) const {
  std::vector<const Route*> out;
  for (const auto& r : routes_)
    if (match(r, path, nullptr)) out.push_back(&r);
  return out;
}

Response Router::handle(Request& req) const {
  try {
    auto candidates = routes_for(req.path);
    if (candidates.empty()) {
      if (req.path != "/") {
        // "/a/" retries as "/a" and "/a" as "/a/". The 307 keeps the method and carries the query
        // over.
        std::string other = req.path.ends_with("/") ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
        if (!routes_for(other).empty()) {
          std::string location = other + (req.raw_query.empty() ? "" : "?" + req.raw_query);
          return Response::text(307, "", "text/plain; charset=utf-8").add_header("Location", location);
        }
      }
      return error_response(404, reason_phrase(404));
    }
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    const Route* route = nullptr;
    std::set<std::string> allowed;
    for (const Route* r : candidates) {
      allowed.insert(r->methods.begin(), r->methods.end());
      // Candidates are tried in the order they were added, and a GET route also accepts HEAD.
      // allowed gathers methods from every matching route for the Allow header.
      if (!route && (r->methods.count(req.method) || r->methods.count(method))) route = r;
    }
    if (!route) return error_response(405, reason_phrase(405), {{"Allow", allow_header(allowed)}});

    if (route->access == Access::Session && !(session_check_ && session_check_(req)))
      return error_response(401, kNotLoggedIn);

    // The route already matched, so this call only fills path_params.
    match(*route, req.path, &req.path_params);
    Json errors = Json::array();
    req.params = Json::object();
    req.json = Json::object();
    validate_query(req, route->query, req.params, errors);
    if (route->body) validate_body(req, *route->body, req.json, errors);
    if (!errors.empty()) return error_response(422, errors);

    try {
      return route->handler(req);
    } catch (const HttpError& e) {
      return error_response(e.status, e.detail, e.headers);
    }
  } catch (const std::exception& e) {
    log_error("[http] unexpected failure in " + req.method + " " + req.path + ": " + typeid(e).name() + ": " + e.what());
  } catch (...) {
    log_error("[http] unexpected failure in " + req.method + " " + req.path + ": unknown exception");
  }
  return Response::text(500, reason_phrase(500));
}

}  // namespace vorlaine::http

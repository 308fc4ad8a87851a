/*
 * Implements header lookup on Request and the Response factories. header, has_header and cookie
 * scan the header list case-insensitively in order. Each factory fills one Kind with its payload
 * and, except send_file, a Content-Type header.
 */
#include "http/message.h"

#include "http/cookies.h"

#include <boost/beast/http/status.hpp>
#include <strings.h>

namespace vorlaine::http {

namespace {
// Sizes are compared first, so strncasecmp only compares equal-length spans.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Returns the first match. A header present with an empty value also gives "", which only
// has_header tells apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool Request::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

// Every Cookie header is searched in order, and the first one holding the name wins.
std::string Request::cookie(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, "cookie"))
      if (auto value = find_cookie(v, name)) return *value;
  return {};
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_compact(value);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

// Only the path and options are stored; no file is opened here.
Response Response::send_file(std::filesystem::path path, FileOptions options) {
  Response r;
  r.kind = Kind::File;
  r.file = std::move(path);
  r.file_options = std::move(options);
  return r;
}

Response Response::stream(std::string content_type, std::function<void(StreamSink&)> producer) {
  Response r;
  r.kind = Kind::Stream;
  r.producer = std::move(producer);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Response error_response(int status, const Json& detail, Headers extra) {
  Json body = Json::object();
  body["detail"] = detail;
  Response r = Response::json(body, status);
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

std::string reason_phrase(int status) {
  auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(text);
}

}  // namespace vorlaine::http

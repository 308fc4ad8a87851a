// The request a handler sees and the answer it gives. Handlers never touch a
// socket: they return a whole body, a file to send, or a producer for a
// streaming answer. Plain data, thread-compatible.
#pragma once

#include "base/json.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlaine::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                 // as sent, e.g. "GET"
  std::string target;                 // as sent, path and query
  std::string path;                   // percent-decoded path, no query
  std::string raw_query;              // the text after "?", undecoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;                    // as sent
  std::string body;
  std::string remote;                 // peer address for the access log

  // Filled by the router before the handler runs.
  std::map<std::string, std::string> path_params;
  Json params = Json::object();       // validated query parameters
  Json json = Json::object();         // validated body members

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Value of a cookie from the Cookie header, or "" when absent.
  std::string cookie(std::string_view name) const;
};

// Receives the pieces of a streaming answer. Used only by the worker that
// runs the producer.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends one piece; false once the client has gone away (then stop).
  virtual bool write(std::string_view piece) = 0;
  // True when the client has closed its side or the connection broke.
  virtual bool client_gone() = 0;
};

struct FileOptions {
  std::string content_type;           // "" = from the file's extension
  std::string download_name;          // "" = no Content-Disposition
  bool inline_disposition = false;    // offer it inline instead of as a download
  bool not_modified = false;          // answer 304 when the browser has it
};

struct Response {
  enum class Kind { Body, File, Stream };
  Kind kind = Kind::Body;
  int status = 200;
  Headers headers;                    // Content-Type included
  std::string body;
  std::filesystem::path file;
  FileOptions file_options;
  std::function<void(StreamSink&)> producer;

  static Response json(const Json& value, int status = 200);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response send_file(std::filesystem::path path, FileOptions options = {});
  static Response stream(std::string content_type, std::function<void(StreamSink&)> producer);

  Response& add_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// A refusal chosen by a handler: answered with the error body {"detail": ...}.
struct HttpError {
  int status;
  Json detail;
  Headers headers;
  HttpError(int s, Json d, Headers h = {}) : status(s), detail(std::move(d)), headers(std::move(h)) {}
};

// The error body of a refusal.
Response error_response(int status, const Json& detail, Headers extra = {});

// Standard reason phrase of a status ("Not Found").
std::string reason_phrase(int status);

}  // namespace vorlaine::http

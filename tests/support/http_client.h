// A small blocking HTTP/1.1 client over a raw socket, for tests and benches:
// it can send malformed requests and reads answers with chunked bodies.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorlaine::testing {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
  bool has_header(const std::string& name) const;
};

class HttpClient {
 public:
  // Connects to host:port (TCP) or, with port 0, to the Unix socket at `host`.
  HttpClient(const std::string& host, unsigned short port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpAnswer request(const std::string& method, const std::string& target,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const std::string& body = "", bool send_body_headers = true);
  // Sends bytes as they are and reads one answer (`head_only`: no body expected).
  HttpAnswer raw(const std::string& bytes, bool head_only = false);
  void send_bytes(const std::string& bytes);
  HttpAnswer read_answer(bool head_only = false);
  // True when the server closed the connection (reads until EOF or time-out).
  bool closed_by_peer(int timeout_ms);
  int fd() const { return fd_; }

 private:
  std::string read_more();
  int fd_ = -1;
  std::string pending_;
};

}  // namespace vorlaine::testing

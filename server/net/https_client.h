// A small HTTPS/1.1 client with a pool of kept-alive connections, for the
// camera cloud's web APIs.
//
// Every connection is verified (see tls_context.h). Connecting, sending the
// request and each wait for more reply data are limited to `timeout`.
// Redirects are not followed: a 3xx reply is returned like any other, and the
// callers count every status outside 200-299 as a transport failure.
//
// Thread-safety: request() may be called from many threads at once; each
// call uses a connection of its own (an idle pooled one when there is one,
// else a new one) and puts it back into the pool when the reply was complete
// and the server keeps it open.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlaine::net {

struct Url;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpsOptions {
  std::string ca_file;  // extra trusted CA certificates (PEM), on top of the system store
  std::chrono::milliseconds timeout{30000};
  std::size_t max_idle_per_host = 10;
};

struct HttpsReply {
  int status = 0;
  HeaderList headers;  // as received
  std::string body;
  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
};

class HttpsClient {
 public:
  explicit HttpsClient(HttpsOptions options = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends `method` to the https address `url` with a Host header, then
  // `headers` in the order given, then Content-Length when there is a body.
  // Throws TransportError for a bad address, a connection, TLS or time-out
  // failure, or an unreadable reply; any HTTP status is returned.
  HttpsReply request(const std::string& method, const std::string& url, const HeaderList& headers,
                     const std::string& body = "");

  const HttpsOptions& options() const { return options_; }

 private:
  struct Connection;
  std::shared_ptr<boost::asio::ssl::context> context();
  std::unique_ptr<Connection> take_idle(const std::string& key);
  void put_idle(std::unique_ptr<Connection> connection);

  HttpsOptions options_;
  std::mutex mutex_;  // guards context_ and idle_
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_;
};

}  // namespace vorlaine::net

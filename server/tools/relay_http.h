// The relay tool's small HTTP/1.0 server: one thread per connection, one
// request per connection, answers that end when the connection closes (no
// declared length), and one "[http]" access line per answer.
//
// Only GET reaches the handler; other methods get 501 from the server and an
// unreadable request gets 400. Reading the request and every write have time
// limits, so a stalled client costs its thread only for a bounded time.
//
// Thread-safety: HttpExchange belongs to its connection's thread. The server
// is built and run on one thread; handlers run on the connection threads and
// must be safe to run concurrently.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlaine::relay {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpSettings {
  std::chrono::milliseconds read_limit{10000};   // the whole request head
  std::chrono::milliseconds write_limit{30000};  // each write to a client that takes nothing
  std::size_t max_head = 8192;                   // request line and headers
  std::size_t max_connections = 512;             // beyond this a new connection is closed at once
};

// One request and the way to answer it.
class HttpExchange {
 public:
  HttpExchange(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket, std::string client,
               std::string method, std::string target, std::string request_line, std::chrono::milliseconds write_limit);

  const std::string& client() const { return client_; }  // the peer's address
  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }  // as received, query included

  // Sends the status line, Server, Date and `headers`, and logs the access
  // line. Call once, before write(). False when the client is gone.
  bool begin(int status, const Headers& headers = {});
  // Sends body bytes. False when the client is gone or took nothing within the write limit.
  bool write(std::string_view bytes);

 private:
  boost::asio::io_context& ioc_;  // the connection's own, run by its thread
  boost::asio::ip::tcp::socket& socket_;
  std::string client_;
  std::string method_;
  std::string target_;
  std::string request_line_;
  std::chrono::milliseconds write_limit_;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// The access line's text after the tag: the client, the request line in
// double quotes, the status and "-".
std::string access_line(const std::string& client, const std::string& request_line, int status);

class HttpServer {
 public:
  // Binds and listens on host:port (port 0: any free port). Throws
  // boost::system::system_error when the address cannot be used.
  HttpServer(const std::string& host, unsigned short port, HttpHandler handler, HttpSettings settings = {});

  unsigned short port() const;
  // Accepts connections on the calling thread until the process ends.
  [[noreturn]] void serve_forever();

 private:
  void serve_connection(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket);

  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  HttpHandler handler_;
  HttpSettings settings_;
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vorlaine::relay

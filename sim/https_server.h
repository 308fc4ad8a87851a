// A small blocking HTTPS/1.1 server for the simulator: one thread accepts,
// one thread serves each connection (keep-alive), so a handler may simply
// wait (a time-out fault) without holding up other connections.
//
// Thread-safety: the handler runs on many connection threads at once and
// must guard its own state. stop() (also run by the destructor) may be called
// from any thread but the connection threads; it ends every connection and
// waits for their threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlaine::sim {

using Headers = std::vector<std::pair<std::string, std::string>>;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct SimRequest {
  std::string method;
  std::string target;
  std::string path;   // target without the query
  std::string query;  // after "?", "" when none
  Headers headers;    // names as sent, in the order received
  std::string body;
  std::string server_name;  // the SNI name of the connection, "" when none was sent
  // First header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct SimReply {
  int status = 200;
  Headers headers;
  std::string body;
  int delay_ms = 0;    // wait this long before answering (cut short by stop)
  bool drop = false;   // close the connection without an answer
  // When set, the connection is handed over after the request (a WebSocket
  // upgrade, say) and closed when the function returns.
  std::function<void(TlsSocket&, const BeastRequest&)> take_over;
};

class HttpsServer {
 public:
  using Handler = std::function<SimReply(const SimRequest&)>;

  // Listens on host:port (port 0: a free one) with the PEM certificate chain
  // and key. Throws std::runtime_error when either cannot be used.
  HttpsServer(const std::string& host, unsigned short port, const std::string& cert_file,
              const std::string& key_file, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  unsigned short port() const { return port_; }
  // TCP connections accepted so far.
  std::size_t connections() const { return connections_.load(); }
  // Waits `ms` milliseconds; false when the server is stopping.
  bool pause(int ms);
  void stop();

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket);

  Handler handler_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};

  // Connection threads are joined, never detached: a thread still ending
  // (OpenSSL frees its per-thread state last) must not outlive stop().
  void join_finished();

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::set<int> open_fds_;
  std::map<std::size_t, std::thread> running_;  // serving a connection
  std::vector<std::thread> finished_;           // done serving, to be joined
  std::size_t next_thread_ = 0;
};

}  // namespace vorlaine::sim

// A WebSocket client connection over TLS (wss) or plain TCP (ws), with a time
// limit on every step. Ping, pong and close frames are handled as RFC 6455
// requires; a fragmented message arrives whole.
//
// Thread-safety: open, send_text and receive belong to one thread (the
// connection's own). close() may be called from any thread at any moment: it
// is posted to the connection's executor, so it never races the owner, and it
// cuts short whatever the owner is waiting for.
#pragma once

#include "net/tls_connect.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlaine::net {

// The connection was closed by the peer or the network; what() describes the closure.
class WsClosed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WsClient : public std::enable_shared_from_this<WsClient> {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };

  // `tls` verifies the relay's certificate (needed for wss addresses).
  static std::shared_ptr<WsClient> create(std::shared_ptr<boost::asio::ssl::context> tls);
  ~WsClient();

  // Connects, (TLS,) and completes the opening handshake for `url` (ws:// or
  // wss://, path without query), adding `headers`; each step within `limit`.
  // Throws TransportError.
  void open(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
            std::chrono::milliseconds limit);

  // Sends one text message within `limit`. Throws TransportError.
  void send_text(const std::string& text, std::chrono::milliseconds limit);

  // Waits up to `limit` for the next message: nullopt when none came in time
  // (the wait can simply be repeated; nothing is lost). Throws WsClosed when
  // the connection was closed, TransportError on any other failure.
  std::optional<Message> receive(std::chrono::milliseconds limit);

  // Ends the connection (see the class comment). Safe to call repeatedly.
  void close();

 private:
  explicit WsClient(std::shared_ptr<boost::asio::ssl::context> tls);
  void close_now();

  using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;
  using SecureWs = boost::beast::websocket::stream<TlsStream>;

  std::shared_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context ioc_{1};
  std::unique_ptr<PlainWs> plain_;
  std::unique_ptr<SecureWs> secure_;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  boost::system::error_code read_error_;
  bool read_text_ = false;
  boost::asio::ip::tcp::resolver* resolver_ = nullptr;  // the name lookup in progress (owner thread)
  std::atomic<bool> closed_{false};
};

}  // namespace vorlaine::net

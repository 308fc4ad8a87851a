/*
 * Runs a WebSocket client on a private single-threaded io_context that the owner thread drives one
 * step at a time. open() resolves, connects, completes TLS for wss, then does the WebSocket
 * handshake; send_text() writes one message; receive() keeps one read outstanding across calls.
 * close() from another thread only sets closed_ and posts close_now(). That runs the next time the
 * owner runs the io_context and aborts the current wait by cancelling the lookup or closing the
 * socket. After open() starts, the scheme decides which of plain_ and secure_ is set.
 */
#include "net/ws_client.h"

#include "net/errors.h"
#include "net/tls_context.h"
#include "net/url.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace vorlaine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
// An incoming message larger than 16 MiB makes the read fail.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

template <class Ws>
void configure(Ws& ws, const std::vector<std::pair<std::string, std::string>>& headers) {
  ws.read_message_max(kMaxMessage);
  // The decorator holds its own copy of headers, so it outlives open(); set() replaces a field of
  // the same name.
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
}

std::string closure_text(const websocket::close_reason& reason, const boost::system::error_code& ec) {
  // A clean close reports the peer's close frame, e.g. "code 1000 bye"; any other closure uses the
  // error's text.
  if (ec == websocket::error::closed) {
    std::string text = "code " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
    return text;
  }
  return ec.message();
}

bool is_closure(const boost::system::error_code& ec) {
  // Errors that mean the connection has ended, including those caused by close_now() closing the
  // socket under a pending operation.
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == beast::http::error::end_of_stream ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor;
}
}  // namespace

std::shared_ptr<WsClient> WsClient::create(std::shared_ptr<asio::ssl::context> tls) {
  // The private constructor makes every client owned by a shared_ptr, which close() needs for
  // weak_from_this().
  return std::shared_ptr<WsClient>(new WsClient(std::move(tls)));
}

WsClient::WsClient(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)) {}

WsClient::~WsClient() = default;

// Every step checks for a close() that came before it; one that comes while
// a step waits runs close_now() on this thread and cuts the step short.
void WsClient::open(const std::string& address, const std::vector<std::pair<std::string, std::string>>& headers,
                    std::chrono::milliseconds limit) {
  Url url;
  try {
    url = parse_url(address);
  } catch (const std::exception& e) {
    throw TransportError(std::string("bad live address: ") + e.what());
  }
  if (url.scheme != "ws" && url.scheme != "wss") throw TransportError("not a WebSocket address: " + url.scheme);
  const std::string where = url.host + ":" + std::to_string(url.port);
  // Catches a close() that came earlier, so no further wait is started after it.
  auto check_closed = [this] {
    if (closed_) throw TransportError("connection closed");
  };
  boost::system::error_code ec;

  check_closed();
  if (url.secure() && !tls_) throw TransportError("no TLS settings for " + url.host);
  // A secure stream layers WebSocket over TLS over TCP; tcp refers to the bottom layer in both
  // cases.
  if (url.secure()) secure_ = std::make_unique<SecureWs>(ioc_, *tls_);
  else plain_ = std::make_unique<PlainWs>(ioc_);
  beast::tcp_stream& tcp = secure_ ? secure_->next_layer().next_layer() : plain_->next_layer();

  // Name lookup, cancelled by close_now() through resolver_.
  asio::ip::tcp::resolver resolver(ioc_);
  asio::steady_timer timer(ioc_, limit);
  bool timed_out = false;
  asio::ip::tcp::resolver::results_type endpoints;
  resolver.async_resolve(url.host, std::to_string(url.port),
                         [&](boost::system::error_code e, asio::ip::tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           timer.cancel();
                         });
  timer.async_wait([&](boost::system::error_code e) {
    if (e) return;  // cancelled: the lookup finished first
    timed_out = true;
    resolver.cancel();
  });
  // Exposed only while the lookup runs, so close_now() never touches the resolver after it is
  // destroyed.
  resolver_ = &resolver;
  run_pending(ioc_);
  resolver_ = nullptr;
  check_closed();
  if (timed_out) throw TransportError("time-out resolving " + url.host);
  if (ec) throw TransportError("cannot resolve " + url.host + ": " + ec.message());

  tcp.expires_after(limit);
  tcp.async_connect(endpoints, [&](boost::system::error_code e, const asio::ip::tcp::endpoint&) { ec = e; });
  run_pending(ioc_);
  check_closed();
  if (ec == beast::error::timeout) throw TransportError("time-out connecting to " + where);
  if (ec) throw TransportError("cannot connect to " + where + ": " + ec.message());

  if (secure_) {
    expect_peer_name(secure_->next_layer().native_handle(), url.host);
    tcp.expires_after(limit);
    secure_->next_layer().async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
    run_pending(ioc_);
    check_closed();
    // Time-out and certificate reporting match connect_tls.
    if (ec == beast::error::timeout) throw TransportError("time-out in the TLS handshake with " + where);
    if (ec) {
      std::string reason = verify_failure(secure_->next_layer().native_handle());
      if (!reason.empty()) throw TransportError("TLS certificate of " + where + " refused: " + reason);
      throw TransportError("TLS handshake with " + where + " failed: " + ec.message());
    }
  }

  auto handshake = [&](auto& ws) {
    configure(ws, headers);
    tcp.expires_after(limit);
    ws.async_handshake(url.host_header(), url.target, [&](boost::system::error_code e) { ec = e; });
    run_pending(ioc_);
    // The deadline is cleared so the idle stream is not closed later; send_text sets its own, and
    // receive is bounded by run_for.
    tcp.expires_never();
    check_closed();
    if (ec == beast::error::timeout) throw TransportError("time-out in the WebSocket handshake with " + url.host);
    if (ec) throw TransportError("WebSocket handshake with " + url.host + " failed: " + ec.message());
  };
  if (secure_) handshake(*secure_);
  else handshake(*plain_);
}

void WsClient::send_text(const std::string& text, std::chrono::milliseconds limit) {
  boost::system::error_code ec;
  auto send = [&](auto& ws) {
    // Frames go out as text, not binary.
    ws.text(true);
    beast::get_lowest_layer(ws).expires_after(limit);
    ws.async_write(asio::buffer(text), [&](boost::system::error_code e, std::size_t) { ec = e; });
    run_pending(ioc_);
    beast::get_lowest_layer(ws).expires_never();
  };
  if (secure_) send(*secure_);
  else if (plain_) send(*plain_);
  else throw TransportError("not connected");
  // A time-out also lands here, with the timeout error's message.
  if (ec) throw TransportError("cannot send: " + ec.message());
}

std::optional<WsClient::Message> WsClient::receive(std::chrono::milliseconds limit) {
  if (!secure_ && !plain_) throw TransportError("not connected");
  // The handler captures ws by reference; the stream lives in plain_ or secure_, so it stays valid
  // while the read is pending.
  auto start_read = [&](auto& ws) {
    ws.async_read(buffer_, [this, &ws](boost::system::error_code e, std::size_t) {
      read_done_ = true;
      read_error_ = e;
      read_text_ = ws.got_text();
    });
  };
  // reading_ keeps one async_read outstanding; a later call resumes it instead of starting a
  // second read on the same stream.
  if (!reading_) {
    reading_ = true;
    read_done_ = false;
    if (secure_) start_read(*secure_);
    else start_read(*plain_);
  }
  // A read that outlives the limit stays pending and is picked up by the next call.
  ioc_.restart();
  // run_for returns after limit even with the read unfinished. With limit 1000 ms and a message
  // arriving at 2500 ms, two calls return nullopt and the third returns the message.
  ioc_.run_for(limit);
  if (!read_done_) return std::nullopt;
  reading_ = false;
  if (read_error_) {
    // The close frame, if any, that Beast recorded on the stream.
    const auto& reason = secure_ ? secure_->reason() : plain_->reason();
    if (is_closure(read_error_)) throw WsClosed(closure_text(reason, read_error_));
    throw TransportError(read_error_.message());
  }
  Message m{read_text_, beast::buffers_to_string(buffer_.data())};
  // Emptied so the next message starts in a clear buffer.
  buffer_.consume(buffer_.size());
  return m;
}

void WsClient::close() {
  closed_ = true;
  // The weak pointer makes the posted work do nothing if the client is destroyed first; it runs
  // only when the owner thread next runs ioc_.
  asio::post(ioc_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->close_now();
  });
}

void WsClient::close_now() {
  boost::system::error_code ignore;
  // Errors are ignored because the socket may be closed already or never opened; closing it aborts
  // a pending connect, handshake, read or write.
  if (resolver_) resolver_->cancel();
  if (secure_) beast::get_lowest_layer(*secure_).socket().close(ignore);
  if (plain_) beast::get_lowest_layer(*plain_).socket().close(ignore);
}

}  // namespace vorlaine::net

/*
 * Keeps one WebSocket live stream feeding a FanOut on a thread of its own. run_connection parses
 * the address, connects over TCP or TLS within the open limit and performs the handshake; pump
 * then reads messages until the connection ends, publishing each binary message's body and pinging
 * at intervals. Every error is caught and logged as one "error:" line, followed by "closed" if the
 * handshake had succeeded. start_upstream runs one connection, and its thread then ends.
 */
#include "tools/relay_upstream.h"

#include "base/log.h"
#include "net/errors.h"
#include "net/tls_connect.h"
#include "net/url.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <thread>

namespace vorlaine::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A bigger message fails the read, which ends the connection.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// How the connection ended: `error` is empty after an orderly close.
struct Ending {
  // Set only after the handshake, so "closed" is logged only for connections that opened.
  bool opened = false;
  std::string error;
};

template <class Ws>
void handshake(asio::io_context& ioc, Ws& ws, const net::Url& url, std::chrono::milliseconds limit) {
  ws.read_message_max(kMaxMessage);
  // Only the protocol's own handshake headers go out: drop the library's User-Agent.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  boost::system::error_code ec;
  // The time limit is on the lowest layer; expires_never afterwards keeps it from later ending the
  // long-running reads.
  beast::get_lowest_layer(ws).expires_after(limit);
  ws.async_handshake(url.host_header(), url.target, [&](boost::system::error_code e) { ec = e; });
  net::run_pending(ioc);
  beast::get_lowest_layer(ws).expires_never();
  // A time-out gets its own message; other failures carry the library's text.
  if (ec == beast::error::timeout) throw net::TransportError("time-out in the WebSocket handshake with " + url.host);
  if (ec) throw net::TransportError("WebSocket handshake with " + url.host + " failed: " + ec.message());
}

// Receives until the connection ends, pinging on a timer meanwhile. Beast
// allows one read and one write (the ping) in flight at the same time.
template <class Ws>
void pump(asio::io_context& ioc, Ws& ws, FanOut& fanout, std::chrono::milliseconds ping_every, Ending& ending) {
  beast::flat_buffer buffer;
  asio::steady_timer ping_timer(ioc);
  boost::system::error_code read_error;

  // std::function lets the lambda call itself; the next ping is scheduled only after the previous
  // one completed without error.
  std::function<void()> schedule_ping = [&] {
    ping_timer.expires_after(ping_every);
    ping_timer.async_wait([&](boost::system::error_code ec) {
      // A cancelled timer or a read that has failed stops the chain.
      if (ec || read_error) return;
      ws.async_ping({}, [&](boost::system::error_code e) {
        if (!e) schedule_ping();
      });
    });
  };
  std::function<void()> read_next = [&] {
    ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        read_error = ec;
        ping_timer.cancel();
        boost::system::error_code ignore;
        // Closing makes any pending ping complete with an error, so run() below returns once
        // nothing is pending.
        beast::get_lowest_layer(ws).socket().close(ignore);  // ends a ping still in flight
        return;
      }
      if (ws.got_binary()) {
        auto data = buffer.cdata();
        std::string_view message(static_cast<const char*>(data.data()), data.size());
        // The body is copied into a shared string because the buffer is reused; text messages and
        // bodies without the 0x00 prefix are dropped.
        if (auto body = strip_ws_payload(message)) fanout.publish(std::make_shared<const std::string>(*body));
      }
      // Empties the buffer so the next read starts clean.
      buffer.consume(buffer.size());
      read_next();
    });
  };
  schedule_ping();
  read_next();
  // The context may be stopped from the earlier connect and handshake runs; run() needs restart()
  // first.
  ioc.restart();
  ioc.run();
  // websocket::error::closed is the peer's orderly close and leaves `error` empty.
  if (read_error != websocket::error::closed) ending.error = read_error.message();
}

void run_connection(const std::string& address, FanOut& fanout, const UpstreamSettings& settings) {
  Ending ending;
  try {
    net::Url url;
    try {
      url = net::parse_url(address);
    } catch (const std::exception& e) {
      throw net::TransportError(std::string("bad live address: ") + e.what());
    }
    if (url.scheme != "ws" && url.scheme != "wss") throw net::TransportError("not a WebSocket address: " + url.scheme);
    asio::io_context ioc{1};
    auto connected = [&] {
      ending.opened = true;
      log_line("upstream", "connected: " + loggable_url(address) + " ...");
    };
    if (url.secure()) {
      // A wss address needs TLS settings; without them the connection is not tried.
      if (!settings.tls) throw net::TransportError("no TLS settings for " + url.host);
      websocket::stream<net::TlsStream> ws(ioc, *settings.tls);
      net::connect_tls(ioc, ws.next_layer(), url.host, url.port, settings.open_limit);
      handshake(ioc, ws, url, settings.open_limit);
      connected();
      pump(ioc, ws, fanout, settings.ping_every, ending);
    } else {
      websocket::stream<beast::tcp_stream> ws(ioc);
      asio::ip::tcp::resolver resolver(ioc);
      boost::system::error_code ec;
      // This resolve blocks and is not bound by open_limit.
      auto endpoints = resolver.resolve(url.host, std::to_string(url.port), ec);
      if (ec) throw net::TransportError("cannot resolve " + url.host + ": " + ec.message());
      // The open limit covers the connect; handshake sets its own.
      ws.next_layer().expires_after(settings.open_limit);
      ws.next_layer().async_connect(endpoints, [&](boost::system::error_code e, const auto&) { ec = e; });
      net::run_pending(ioc);
      if (ec) throw net::TransportError("cannot connect to " + url.host + ": " + ec.message());
      handshake(ioc, ws, url, settings.open_limit);
      connected();
      pump(ioc, ws, fanout, settings.ping_every, ending);
    }
  } catch (const std::exception& e) {
    ending.error = e.what();
  }
  if (!ending.error.empty()) log_line("upstream", "error: " + ending.error);
  if (ending.opened) log_line("upstream", "closed");
}

}  // namespace

// Drops the query and fragment, so the log shows no query parameters, and caps the text at 120
// characters.
std::string loggable_url(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  if (shown.size() > 120) shown.resize(120);
  return shown;
}

void start_upstream(const std::string& url, std::shared_ptr<FanOut> fanout, UpstreamSettings settings) {
  // The thread holds a share of the FanOut, keeping it alive while the connection runs.
  std::thread([url, fanout = std::move(fanout), settings = std::move(settings)] {
    run_connection(url, *fanout, settings);
  }).detach();
}

}  // namespace vorlaine::relay

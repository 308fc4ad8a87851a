/*
 * Opens a verified TLS client connection in three timed steps: name lookup, TCP connect and TLS
 * handshake. Each step is an asynchronous operation that the calling thread drives by running the
 * caller's io_context until it completes. resolve() races the lookup against a timer, while the
 * connect and the handshake use the tcp_stream's own deadline, which surfaces as a timeout error.
 */
#include "net/tls_connect.h"

#include "net/errors.h"
#include "net/tls_context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

namespace vorlaine::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// restart() is needed because run() leaves the io_context stopped once it runs out of work;
// without it every later run() would return at once.
void run_pending(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}

namespace {
std::string where(const std::string& host, unsigned short port) { return host + ":" + std::to_string(port); }

// Whichever handler runs first cancels the other, so run_pending returns once both have completed.
// A fired timer sets timed_out before the cancelled lookup reports its abort error, which is why
// timed_out is tested before ec.
tcp::resolver::results_type resolve(asio::io_context& ioc, const std::string& host, unsigned short port,
                                    std::chrono::milliseconds limit) {
  tcp::resolver resolver(ioc);
  asio::steady_timer timer(ioc, limit);
  bool timed_out = false;
  boost::system::error_code ec;
  tcp::resolver::results_type results;
  resolver.async_resolve(host, std::to_string(port), [&](boost::system::error_code e, tcp::resolver::results_type r) {
    ec = e;
    results = std::move(r);
    timer.cancel();
  });
  timer.async_wait([&](boost::system::error_code e) {
    if (e) return;  // cancelled: the lookup finished first
    timed_out = true;
    resolver.cancel();
  });
  run_pending(ioc);
  if (timed_out) throw TransportError("time-out resolving " + host);
  if (ec) throw TransportError("cannot resolve " + host + ": " + ec.message());
  return results;
}
}  // namespace

void connect_tls(asio::io_context& ioc, TlsStream& stream, const std::string& host, unsigned short port,
                 std::chrono::milliseconds limit) {
  auto endpoints = resolve(ioc, host, port, limit);
  boost::system::error_code ec;

  stream.next_layer().expires_after(limit);
  // The range overload tries each resolved endpoint in turn; the one deadline covers all attempts.
  stream.next_layer().async_connect(endpoints, [&](boost::system::error_code e, const tcp::endpoint&) { ec = e; });
  run_pending(ioc);
  if (ec == boost::beast::error::timeout) throw TransportError("time-out connecting to " + where(host, port));
  if (ec) throw TransportError("cannot connect to " + where(host, port) + ": " + ec.message());

  // Must precede the handshake: it sets SNI and the name the certificate is checked against.
  expect_peer_name(stream.native_handle(), host);
  stream.next_layer().expires_after(limit);
  stream.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; });
  run_pending(ioc);
  if (ec == boost::beast::error::timeout) throw TransportError("time-out in the TLS handshake with " + where(host, port));
  if (ec) {
    // A nonempty reason means the certificate check failed, which is reported apart from other
    // handshake errors.
    std::string reason = verify_failure(stream.native_handle());
    if (!reason.empty()) throw TransportError("TLS certificate of " + where(host, port) + " refused: " + reason);
    throw TransportError("TLS handshake with " + where(host, port) + " failed: " + ec.message());
  }
  // Cleared so the deadline cannot fire later on the caller's idle stream.
  stream.next_layer().expires_never();
}

}  // namespace vorlaine::net

/*
 * Sends HTTPS/1.1 requests over a per-host pool of kept-alive TLS connections. request() checks
 * the address, then either takes a live idle connection for host:port from the pool or opens a new
 * one through connect_tls. It then writes the request and reads the reply, running each wait to
 * completion on the connection's own io_context. A reply whose server keeps the connection open
 * puts the connection back through put_idle; any thrown error destroys it instead. The mutex
 * guards only the TLS context and the pool, so network waits run outside it.
 */
#include "net/https_client.h"

#include "net/errors.h"
#include "net/tls_connect.h"
#include "net/tls_context.h"
#include "net/url.h"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <cctype>

namespace vorlaine::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// One pooled connection: its own io_context, the TLS stream built on it, and the read buffer that
// may hold bytes past the last reply. stream is declared after ioc, so it is constructed on an
// io_context that already exists.
struct HttpsClient::Connection {
  Connection(asio::ssl::context& ctx, std::string key) : key(std::move(key)), stream(ioc, ctx) {}

  // An idle connection the server has closed (or sent stray bytes on) must
  // not carry a request: the request could be lost half-way.
  bool dropped() {
    // Bytes left over after a complete reply mean the stream is out of step with the server.
    if (buffer.size() > 0) return true;
#ifdef _WIN32
    WSAPOLLFD p{stream.next_layer().socket().native_handle(), POLLIN, 0};
    return ::WSAPoll(&p, 1, 0) != 0;
#else
    // A zero-timeout poll that reports readability on an idle connection means a close or stray
    // data; an error return of -1 is nonzero too, so it also counts as dropped.
    pollfd p{stream.next_layer().socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
#endif
  }

  std::string key;  // host:port
  asio::io_context ioc;
  TlsStream stream;
  beast::flat_buffer buffer;
};

// Linear scan in received order with ASCII case folding, so "content-type" finds "Content-Type"; a
// repeated header yields its first value.
std::string HttpsReply::header(std::string_view name) const {
  auto same = [&](const std::string& n) {
    return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
  };
  for (const auto& [n, v] : headers)
    if (same(n)) return v;
  return "";
}

HttpsClient::HttpsClient(HttpsOptions options) : options_(std::move(options)) {}

HttpsClient::~HttpsClient() = default;

// If building throws, context_ stays empty and the next call tries again.
std::shared_ptr<asio::ssl::context> HttpsClient::context() {
  std::lock_guard lock(mutex_);
  // Built on first use, so a bad CA file fails the call that needs it.
  if (!context_) context_ = make_tls_client_context(options_.ca_file);
  return context_;
}

// Pops from the back, so the most recently returned connection is reused first. Dropped ones are
// destroyed on the spot while the lock is held; nullptr when the host has no live idle connection.
std::unique_ptr<HttpsClient::Connection> HttpsClient::take_idle(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  while (!it->second.empty()) {
    auto connection = std::move(it->second.back());
    it->second.pop_back();
    if (!connection->dropped()) return connection;
  }
  return nullptr;
}

void HttpsClient::put_idle(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection->key];
  // A full list (max_idle_per_host entries) leaves the connection in the parameter, which destroys
  // it on return.
  if (list.size() < options_.max_idle_per_host) list.push_back(std::move(connection));
}

HttpsReply HttpsClient::request(const std::string& method, const std::string& address, const HeaderList& headers,
                                const std::string& body) {
  Url url;
  try {
    url = parse_url(address);
  } catch (const std::invalid_argument& e) {
    throw TransportError(std::string("bad address: ") + e.what());
  }
  if (url.scheme != "https") throw TransportError("only https addresses are used, not " + url.scheme);
  // Pool key: host "h" on port 443 gives "h:443".
  const std::string key = url.host + ":" + std::to_string(url.port);
  const auto limit = options_.timeout;

  auto connection = take_idle(key);
  if (!connection) {
    auto ctx = context();
    connection = std::make_unique<Connection>(*ctx, key);
    // A new connection resolves, connects and handshakes within limit for each step; any failure
    // throws before the request is built.
    connect_tls(connection->ioc, connection->stream, url.host, url.port, limit);
  }

  http::request<http::string_body> req;
  req.version(11);
  // A method Beast does not recognise is sent as its own text instead of failing.
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown)
    req.method_string(method);
  else
    req.method(verb);
  req.target(url.target);
  req.set(http::field::host, url.host_header());
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  // Sets Content-Length to match the body.
  req.prepare_payload();

  auto& stream = connection->stream;
  boost::system::error_code ec;
  // The deadline is restarted before each wait, so limit bounds one write or one read, not the
  // whole exchange.
  stream.next_layer().expires_after(limit);
  http::async_write(stream, req, [&](boost::system::error_code e, std::size_t) { ec = e; });
  run_pending(connection->ioc);
  if (ec == beast::error::timeout) throw TransportError("time-out sending the request to " + key);
  if (ec) throw TransportError("sending the request to " + key + " failed: " + ec.message());

  http::response_parser<http::string_body> parser;
  // A header over 64 KiB or a body over 64 MiB makes the read fail, which ends in a
  // TransportError.
  parser.header_limit(64 * 1024);
  parser.body_limit(64 * 1024 * 1024);
  while (!parser.is_done()) {
    stream.next_layer().expires_after(limit);
    // Reads continue from connection->buffer, which may already hold data; bytes past the reply
    // stay there, and dropped() later refuses the connection for them.
    http::async_read_some(stream, connection->buffer, parser, [&](boost::system::error_code e, std::size_t) { ec = e; });
    run_pending(connection->ioc);
    if (ec == beast::error::timeout) throw TransportError("time-out waiting for the reply of " + key);
    if (ec) throw TransportError("reading the reply of " + key + " failed: " + ec.message());
  }
  // Cleared so a leftover deadline cannot close the connection while it sits in the pool.
  stream.next_layer().expires_never();

  auto& res = parser.get();
  HttpsReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  reply.body = std::move(res.body());
  // keep_alive() follows the HTTP version and the Connection header; otherwise the connection is
  // destroyed when the function returns.
  if (res.keep_alive()) put_idle(std::move(connection));
  return reply;
}

}  // namespace vorlaine::net

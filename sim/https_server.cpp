/*
 * Runs a blocking TLS HTTP/1.1 server on Boost.Beast. One thread accepts connections, and each
 * connection gets its own thread that reads requests, turns each into a SimRequest and passes it
 * to the handler. That thread then writes, delays, drops or hands over the connection as the
 * SimReply says. One mutex guards the open descriptors and the lists of running and finished
 * threads. The condition variable wakes pauses on stop and tells stop(), which the destructor also
 * runs, when the last connection thread is done.
 */
#include "sim/https_server.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace vorlaine::sim {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
// Compares two names ignoring ASCII case, the way HTTP header names are compared.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

// Returns the first match. An absent header and an empty one both give "", and has_header tells
// them apart.
std::string SimRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return "";
}

bool SimRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

HttpsServer::HttpsServer(const std::string& host, unsigned short port, const std::string& cert_file,
                         const std::string& key_file, Handler handler)
    : handler_(std::move(handler)), tls_(asio::ssl::context::tls_server), acceptor_(ioc_) {
  boost::system::error_code ec;
  tls_.use_certificate_chain_file(cert_file, ec);
  if (ec) throw std::runtime_error("cannot use the certificate " + cert_file + ": " + ec.message());
  tls_.use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot use the key " + key_file + ": " + ec.message());

  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Reading the bound port back gives the port the system picked when `port` is 0.
  port_ = acceptor_.local_endpoint().port();
  // The accept thread starts last, once the TLS context and the listening socket are ready.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() { stop(); }

bool HttpsServer::pause(int ms) {
  std::unique_lock lock(mutex_);
  // Returns true after the full wait and false as soon as stop() has begun, so a delayed reply
  // ends early on shutdown.
  return !changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_.load(); });
}

void HttpsServer::stop() {
  // The exchange makes a second call return at once.
  if (stopping_.exchange(true)) return;
  // shutdown() wakes a thread blocked in accept() or read() on that socket.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // Joining the accept thread first means no new descriptor enters open_fds_ while they are being
  // shut down below.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::unique_lock lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
    // The notification wakes any pause(); the wait then lasts until every connection thread has
    // moved itself into finished_.
    changed_.wait(lock, [this] { return running_.empty(); });
  }
  join_finished();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void HttpsServer::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& thread : done) thread.join();
}

void HttpsServer::accept_loop() {
  while (!stopping_) {
    tcp::socket socket(ioc_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    // After stop(), the shutdown makes accept() fail, so stopping_ is checked before that failure
    // is treated as an error.
    if (stopping_) break;
    if (ec) {
      pause(10);  // out of descriptors, say: try again shortly
      continue;
    }
    ++connections_;
    // Reaps the threads of ended connections so finished_ does not keep growing.
    join_finished();
    std::lock_guard lock(mutex_);
    open_fds_.insert(socket.native_handle());
    // Registered under the lock that the thread's last step takes, so it
    // cannot finish before it is listed.
    const std::size_t key = next_thread_++;
    running_.emplace(key, std::thread([this, key, s = std::move(socket)]() mutable {
                       serve(std::move(s));
                       std::lock_guard lock(mutex_);
                       auto self = running_.find(key);
                       // A thread cannot join itself, so it moves its own handle into finished_
                       // for a later join_finished().
                       finished_.push_back(std::move(self->second));
                       running_.erase(self);
                       changed_.notify_all();
                     }));
  }
}

void HttpsServer::serve(tcp::socket socket) {
  // The descriptor is read before the socket is moved into the TLS stream.
  const int fd = socket.native_handle();
  {
    TlsSocket stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    const char* sni = ec ? nullptr : SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    const std::string server_name = sni ? sni : "";
    boost::beast::flat_buffer buffer;
    while (!ec && !stopping_) {
      // A fresh parser is made per request because a Beast parser reads one message. The buffer is
      // kept, so bytes of a following request that have already arrived are not lost.
      http::request_parser<http::string_body> parser;
      parser.body_limit(4 * 1024 * 1024);
      http::read(stream, buffer, parser, ec);
      if (ec) break;
      BeastRequest& req = parser.get();

      SimRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      auto q = request.target.find('?');
      request.path = request.target.substr(0, q);
      request.query = q == std::string::npos ? "" : request.target.substr(q + 1);
      for (const auto& field : req) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = req.body();
      request.server_name = server_name;

      SimReply reply;
      try {
        reply = handler_(request);
      } catch (const std::exception& e) {
        // A throwing handler becomes a plain-text 500 answer instead of ending the thread.
        reply = SimReply{500, {{"Content-Type", "text/plain"}}, std::string("simulator failure: ") + e.what()};
      }
      if (reply.delay_ms > 0 && !pause(reply.delay_ms)) break;
      // Breaking without a write closes the connection with no answer at all.
      if (reply.drop) break;
      if (reply.take_over) {
        // take_over owns the rest of the exchange on this stream, and the connection ends when it
        // returns.
        reply.take_over(stream, req);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      res.body() = std::move(reply.body);
      // Keep-alive follows the request; a closing request ends the loop after the write.
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(stream, res, ec);
      if (!res.keep_alive()) break;
    }
    std::lock_guard lock(mutex_);
    // Removing the descriptor before the socket closes keeps stop() from shutting down that number
    // once it has been reused by another socket.
    open_fds_.erase(fd);
  }  // the stream and its socket close here, after the descriptor left the set
}

}  // namespace vorlaine::sim

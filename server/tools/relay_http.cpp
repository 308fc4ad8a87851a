/*
 * Serves HTTP/1.0 with blocking-style code on top of asio: each accepted connection gets its own
 * single-threaded io_context and a detached thread, and every asynchronous read or write is
 * started and then driven by run_within, which runs that context for at most a time limit and
 * cancels on expiry. serve_connection reads only the request head, builds an HttpExchange, and
 * passes GET requests to the handler. The shared open_ counter caps how many connection threads
 * exist at once.
 */
#include "tools/relay_http.h"

#include "base/log.h"
#include "http/cookies.h"  // http_date

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include <thread>

namespace vorlaine::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Runs the connection's own io_context until its one pending operation is
// done or `limit` passed; in the latter case the operation is cancelled.
bool run_within(asio::io_context& ioc, tcp::socket& socket, std::chrono::milliseconds limit) {
  // restart() is needed because the previous run left the context stopped; run_for then returns
  // once no work is left or the limit passes.
  ioc.restart();
  ioc.run_for(limit);
  // Stopped means the operation's completion handler ran within the limit.
  if (ioc.stopped()) return true;
  boost::system::error_code ignore;
  // Cancelling makes the pending operation complete with an error; running to the end ensures its
  // handler, which writes into the caller's local error code, has run before that frame goes away.
  socket.cancel(ignore);
  ioc.restart();
  ioc.run();
  return false;
}

// The first line of what an unreadable request sent, safe for a log line.
std::string first_line(std::string_view bytes) {
  // With no line break find_first_of gives npos, so the cap of 200 characters decides.
  std::string line(bytes.substr(0, std::min(bytes.find_first_of("\r\n"), std::size_t{200})));
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return line;
}

}  // namespace

std::string access_line(const std::string& client, const std::string& request_line, int status) {
  return client + " \"" + request_line + "\" " + std::to_string(status) + " -";
}

HttpExchange::HttpExchange(asio::io_context& ioc, tcp::socket& socket, std::string client, std::string method,
                           std::string target, std::string request_line, std::chrono::milliseconds write_limit)
    : ioc_(ioc),
      socket_(socket),
      client_(std::move(client)),
      method_(std::move(method)),
      target_(std::move(target)),
      request_line_(std::move(request_line)),
      write_limit_(write_limit) {}

bool HttpExchange::begin(int status, const Headers& headers) {
  // The access line is logged even when sending the head then fails.
  log_line("http", access_line(client_, request_line_, status));
  std::string head = "HTTP/1.0 " + std::to_string(status) + " " +
                     std::string(beast::http::obsolete_reason(static_cast<beast::http::status>(status))) + "\r\n";
  head += "Server: wss-flv-proxy\r\nDate: " + http::http_date(std::chrono::system_clock::now()) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return write(head);
}

bool HttpExchange::write(std::string_view bytes) {
  boost::system::error_code ec;
  // `ec` is captured by reference; that is sound only because run_within returns after the handler
  // has run, in either case.
  asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                    [&](boost::system::error_code e, std::size_t) { ec = e; });
  // async_write sends all bytes or fails, so a client that takes part of them within the limit
  // still gets false.
  return run_within(ioc_, socket_, write_limit_) && !ec;
}

HttpServer::HttpServer(const std::string& host, unsigned short port, HttpHandler handler, HttpSettings settings)
    : acceptor_(ioc_), handler_(std::move(handler)), settings_(settings) {
  // make_address parses a numeric address only and throws for a host name.
  tcp::endpoint endpoint(asio::ip::make_address(host), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

// Gives the bound port, which resolves the port chosen when 0 was asked for.
unsigned short HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::serve_forever() {
  // One connection with the io_context its socket was made on; the socket is
  // declared last, so it goes first.
  struct Connection {
    asio::io_context ioc{1};
    tcp::socket socket{ioc};
  };
  for (;;) {
    // A new Connection each time; when accept fails or the limit is reached it is destroyed at the
    // end of the iteration, closing the socket.
    auto connection = std::make_unique<Connection>();
    boost::system::error_code ec;
    acceptor_.accept(connection->socket, ec);
    if (ec) {
      // Out of descriptors and the like: pause rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Only this accepting loop increments the count and threads only lower it, so after this test
    // it cannot pass max_connections.
    if (open_->load() >= settings_.max_connections) continue;  // the socket closes here
    ++*open_;
    // The unique_ptr moves into the thread, so the io_context and socket live as long as it
    // serves.
    std::thread([this, connection = std::move(connection)] {
      serve_connection(connection->ioc, connection->socket);
    }).detach();
  }
}

void HttpServer::serve_connection(asio::io_context& ioc, tcp::socket& socket) {
  // Lowers the open count on every return path, early ones included.
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> open;
    ~Release() { --*open; }
  } release{open_};

  boost::system::error_code ec;
  // The peer may already have gone; then there is no answer and no access line.
  auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string client = peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
                           ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
                           : peer.address().to_string();

  beast::flat_buffer buffer;
  beast::http::request_parser<beast::http::empty_body> parser;
  // A head beyond max_head fails the read and takes the 400 path below.
  parser.header_limit(static_cast<std::uint32_t>(settings_.max_head));
  beast::http::async_read_header(socket, buffer, parser, [&](boost::system::error_code e, std::size_t) { ec = e; });
  // A time-out gets no answer at all.
  if (!run_within(ioc, socket, settings_.read_limit)) return;  // nothing usable in time: just close
  if (ec) {
    auto data = buffer.cdata();
    std::string_view seen(static_cast<const char*>(data.data()), data.size());
    if (seen.empty()) return;  // connected and left
    // Method and target are left empty; only the cleaned first line goes to the log.
    HttpExchange bad(ioc, socket, client, "", "", first_line(seen), settings_.write_limit);
    if (bad.begin(400, {{"Content-Type", "text/plain; charset=utf-8"}})) bad.write("bad request\n");
    return;
  }

  const auto& request = parser.get();
  const unsigned version = request.version();
  std::string method(request.method_string());
  std::string target(request.target());
  // Beast keeps the version as major x 10 + minor: 11 gives "HTTP/1.1".
  std::string request_line =
      method + " " + target + " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
  HttpExchange exchange(ioc, socket, client, method, target, request_line, settings_.write_limit);
  if (method != "GET") {
    if (exchange.begin(501, {{"Content-Type", "text/plain; charset=utf-8"}}))
      exchange.write("not implemented: " + method + "\n");
  } else {
    handler_(exchange);
  }
  // Shutting down both ways ends the answer, since answers carry no length.
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace vorlaine::relay

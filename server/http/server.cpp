#include "http/server.h"

#include "base/log.h"
#include "base/random.h"
#include "http/cookies.h"
#include "http/file_answer.h"
#include "http/socket_io.h"

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#endif

namespace vorlaine::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Protocol = asio::generic::stream_protocol;
using Socket = Protocol::socket;
using Clock = std::chrono::steady_clock;

// Threads that run requests. They are created on demand up to the limit and
// then kept; the pool lives until the process ends.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max) : max_(max) {}

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t max_, threads_ = 0, idle_ = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    out.emplace_back(percent_decode(k, true), percent_decode(v, true));
  }
  return out;
}

std::string peer_text(const Protocol::endpoint& ep) {
  const auto* sa = ep.data();
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return asio::ip::address_v4(b).to_string() + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in->sin6_addr, 16);
    return "[" + asio::ip::address_v6(b).to_string() + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return "unix";
}

std::string status_line(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
}

std::string header_block(int status, const Headers& headers, bool keep_alive) {
  std::string out = status_line(status);
  out += "date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
  bool said_close = false;
  for (const auto& [k, v] : headers) {
    out += k + ": " + v + "\r\n";
    said_close = said_close || boost::beast::iequals(k, "Connection");
  }
  if (!keep_alive && !said_close) out += "connection: close\r\n";
  out += "\r\n";
  return out;
}

class Service;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Service& service, Socket socket, std::string peer)
      : service_(service), socket_(std::move(socket)), timer_(socket_.get_executor()), peer_(std::move(peer)) {}

  void read_next();

 private:
  void arm_timer(std::chrono::seconds limit);
  void on_header(boost::system::error_code ec);
  void on_body(boost::system::error_code ec);
  void refuse(int status, const std::string& text);
  void serve();  // on a worker
  bool write_answer(Request& req, Response& res, bool keep_alive, bool head, int& status_out);
  void finish(bool keep_alive);
  void access_line(const Request& req, int status);

  Service& service_;
  Socket socket_;
  asio::steady_timer timer_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
};

class Service {
 public:
  Service(const Router& router, const ServerOptions& options)
      : router(router), options(options), pool(options.max_workers) {}
  asio::io_context io{1};
  const Router& router;
  const ServerOptions& options;
  WorkerPool pool;
};

void Connection::arm_timer(std::chrono::seconds limit) {
  timer_.expires_after(limit);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignore;
      self->socket_.close(ignore);
    }
  });
}

void Connection::read_next() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(service_.options.header_limit));
  parser_->body_limit(service_.options.body_limit);
  arm_timer(service_.options.header_timeout);
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(boost::system::error_code ec) {
  timer_.cancel();
  if (ec == bhttp::error::header_limit) return refuse(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return refuse(413, "Request Entity Too Large");
  if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == asio::error::bad_descriptor)
    return;
  if (ec) return refuse(400, "Bad Request");
  auto& msg = parser_->get();
  if (parser_->content_length() && *parser_->content_length() > service_.options.body_limit)
    return refuse(413, "Request Entity Too Large");
  if (parser_->is_done()) return on_body({});
  auto expect = msg[bhttp::field::expect];
  auto continue_body = [self = shared_from_this()] {
    self->arm_timer(self->service_.options.body_timeout);
    bhttp::async_read(self->socket_, self->buffer_, *self->parser_,
                      [self](boost::system::error_code e, std::size_t) { self->on_body(e); });
  };
  if (boost::beast::iequals(expect, "100-continue")) {
    auto text = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    asio::async_write(socket_, asio::buffer(*text), [text, continue_body](boost::system::error_code e, std::size_t) {
      if (!e) continue_body();
    });
    return;
  }
  continue_body();
}

void Connection::on_body(boost::system::error_code ec) {
  timer_.cancel();
  if (ec == bhttp::error::body_limit) return refuse(413, "Request Entity Too Large");
  if (ec == asio::error::operation_aborted || ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::connection_reset || ec == bhttp::error::partial_message)
    return;
  if (ec) return refuse(400, "Bad Request");
  service_.pool.submit([self = shared_from_this()] { self->serve(); });
}

void Connection::refuse(int status, const std::string& text) {
  // Malformed or oversized requests get a short plain answer and the
  // connection is closed; nothing else is disturbed.
  auto wire = std::make_shared<std::string>(header_block(
      status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", std::to_string(text.size())}}, false) + text);
  log_plain("[access] " + peer_ + " - malformed request - " + std::to_string(status));
  arm_timer(service_.options.write_timeout);
  asio::async_write(socket_, asio::buffer(*wire), [self = shared_from_this(), wire](boost::system::error_code, std::size_t) {
    boost::system::error_code ignore;
    self->timer_.cancel();
    self->socket_.shutdown(Socket::shutdown_both, ignore);
    self->socket_.close(ignore);
  });
}

void Connection::access_line(const Request& req, int status) {
  log_plain("[access] " + peer_ + " - \"" + req.method + " " + req.target + " HTTP/1.1\" " + std::to_string(status));
}

class SocketSink : public StreamSink {
 public:
  SocketSink(native_socket s, std::chrono::milliseconds timeout) : s_(s), timeout_(timeout) {}
  bool write(std::string_view piece) override {
    if (broken_) return false;
    if (piece.empty()) return true;
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!send_all(s_, {std::string_view(size, static_cast<size_t>(n)), piece, "\r\n"}, timeout_)) broken_ = true;
    return !broken_;
  }
  bool client_gone() override {
    if (!broken_ && peer_gone(s_)) broken_ = true;
    return broken_;
  }
  bool broken() const { return broken_; }

 private:
  native_socket s_;
  std::chrono::milliseconds timeout_;
  bool broken_ = false;
};

struct OpenFile {
  int fd = -1;
  ~OpenFile() {
#ifdef _WIN32
    if (fd >= 0) ::_close(fd);
#else
    if (fd >= 0) ::close(fd);
#endif
  }
};

bool Connection::write_answer(Request& req, Response& res, bool keep_alive, bool head, int& status_out) {
  const native_socket s = socket_.native_handle();
  const std::chrono::milliseconds timeout = service_.options.write_timeout;
  status_out = res.status;
  switch (res.kind) {
    case Response::Kind::Body: {
      Headers headers = res.headers;
      headers.emplace_back("Content-Length", std::to_string(res.body.size()));
      std::string head_text = header_block(res.status, headers, keep_alive);
      return send_all(s, {head_text, head ? std::string_view{} : std::string_view(res.body)}, timeout);
    }
    case Response::Kind::File: {
      OpenFile file;
#ifdef _WIN32
      file.fd = ::_wopen(res.file.c_str(), _O_RDONLY | _O_BINARY);
      struct _stat64 st {};
      if (file.fd < 0 || ::_fstat64(file.fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
#else
      file.fd = ::open(res.file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
#endif
        log_error("[http] unexpected failure in " + req.method + " " + req.path + ": cannot open " + res.file.string());
        Response failed = Response::text(500, reason_phrase(500));
        return write_answer(req, failed, keep_alive, head, status_out);
      }
#ifdef _WIN32
      FileFacts facts{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime) * 1000000000};
#else
      FileFacts facts{static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
#endif
      // Only a multi-range answer needs a boundary; spare the random source otherwise.
      const bool several = req.header("Range").find(',') != std::string::npos;
      FilePlan plan = plan_file_answer(req, facts, res.file.filename().string(), res.file_options,
                                       several ? random_hex(12) : std::string());
      status_out = plan.status;
      Headers headers = plan.headers;
      headers.insert(headers.end(), res.headers.begin(), res.headers.end());
      if (!send_all(s, {header_block(plan.status, headers, keep_alive)}, timeout)) return false;
      if (head) return true;
      for (const auto& piece : plan.body) {
        bool ok = piece.literal.empty() ? send_file_span(s, file.fd, piece.offset, piece.length, timeout)
                                        : send_all(s, {piece.literal}, timeout);
        if (!ok) return false;
      }
      return true;
    }
    case Response::Kind::Stream: {
      Headers headers = res.headers;
      headers.emplace_back("Transfer-Encoding", "chunked");
      if (!send_all(s, {header_block(res.status, headers, keep_alive)}, timeout)) return false;
      if (head) return send_all(s, {"0\r\n\r\n"}, timeout);
      SocketSink sink(s, timeout);
      try {
        res.producer(sink);
      } catch (const std::exception& e) {
        log_error("[http] stream of " + req.path + " ended by a failure: " + e.what());
        return false;  // the body is cut; the client sees a broken answer
      }
      return !sink.broken() && send_all(s, {"0\r\n\r\n"}, timeout);
    }
  }
  return false;
}

void Connection::serve() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.remote = peer_;
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto qmark = target.find('?');
  req.path = percent_decode(target.substr(0, qmark), false);
  if (qmark != std::string_view::npos) req.raw_query = std::string(target.substr(qmark + 1));
  req.query = parse_query(req.raw_query);
  for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.body = std::move(msg.body());

  bool keep_alive = msg.keep_alive();
  const bool head = req.method == "HEAD";
  Response res = req.path.starts_with("/") ? service_.router.handle(req) : error_response(404, reason_phrase(404));
  for (const auto& [name, value] : res.headers)
    if (boost::beast::iequals(name, "Connection") && boost::beast::iequals(value, "close")) keep_alive = false;
  int status = res.status;
  bool ok = write_answer(req, res, keep_alive, head, status);
  access_line(req, status);
  finish(ok && keep_alive);
}

void Connection::finish(bool keep_alive) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), keep_alive] {
    if (keep_alive) return self->read_next();
    boost::system::error_code ignore;
    self->socket_.shutdown(Socket::shutdown_both, ignore);
    self->socket_.close(ignore);
  });
}

void accept_loop(Service& service, asio::basic_socket_acceptor<Protocol>& acceptor, bool tcp) {
  acceptor.async_accept([&service, &acceptor, tcp](boost::system::error_code ec, Socket socket) {
    if (!ec) {
      std::string peer = "unix";
      boost::system::error_code e2;
      if (tcp) {
        auto ep = socket.remote_endpoint(e2);
        if (!e2) peer = peer_text(ep);
        int one = 1;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      }
      std::make_shared<Connection>(service, std::move(socket), std::move(peer))->read_next();
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: pause briefly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    accept_loop(service, acceptor, tcp);
  });
}

}  // namespace

Server::Server(const Router& router, ServerOptions options) : router_(router), options_(std::move(options)) {}

int Server::run(const std::function<void()>& startup) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    if (startup) startup();
  } catch (const std::exception& e) {
    log_error(std::string("[startup] start-up failed: ") + e.what());
    return kExitStartupFailed;
  } catch (...) {
    log_error("[startup] start-up failed");
    return kExitStartupFailed;
  }

  // Released once listening: from then on never destroyed, since worker
  // threads may still be running when the process ends.
  auto service = std::make_unique<Service>(router_, options_);
  auto acceptor = std::make_unique<asio::basic_socket_acceptor<Protocol>>(service->io);
  const bool tcp = options_.unix_socket.empty();
  std::string where;
  try {
    if (tcp) {
      boost::system::error_code ec;
      auto address = asio::ip::make_address(options_.host, ec);
      if (ec) {
        asio::ip::tcp::resolver resolver(service->io);
        address = resolver.resolve(options_.host, std::to_string(options_.port)).begin()->endpoint().address();
      }
      asio::ip::tcp::endpoint ep(address, options_.port);
      where = "http://" + (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
              std::to_string(options_.port);
      Protocol::endpoint gep(ep);
      acceptor->open(gep.protocol());
#ifndef _WIN32
      // On Windows this option would let a second service take the same port.
      acceptor->set_option(asio::socket_base::reuse_address(true));
#endif
      acceptor->bind(gep);
    } else {
#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
      namespace fs = std::filesystem;
      fs::path socket_path(options_.unix_socket);
      if (socket_path.has_parent_path()) fs::create_directories(socket_path.parent_path());
      std::error_code ignore;
      fs::remove(socket_path, ignore);
      asio::local::stream_protocol::endpoint lep(options_.unix_socket);
      Protocol::endpoint gep(lep);
      acceptor->open(gep.protocol());
      acceptor->bind(gep);
      fs::permissions(socket_path, fs::perms(0666));
      where = "unix socket " + options_.unix_socket;
#else
      where = "unix socket " + options_.unix_socket;
      throw std::runtime_error("listening on a Unix-domain socket (SOCKET_PATH) is not supported on Windows");
#endif
    }
    acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& e) {
    log_error(std::string("[server] cannot listen") + (where.empty() ? "" : " on " + where) + ": " + e.what());
    return kExitBindFailed;
  }

  auto* signals = new asio::signal_set(service->io, SIGINT, SIGTERM);
  const std::string socket_file = options_.unix_socket;
  signals->async_wait([socket_file](boost::system::error_code ec, int) {
    if (ec) return;
    log_error("[server] shutting down");
    if (!socket_file.empty()) ::unlink(socket_file.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  });

  log_error("[server] serving on " + where);
  Service& serving = *service.release();
  accept_loop(serving, *acceptor.release(), tcp);
  for (;;) {
    try {
      serving.io.run();
      break;
    } catch (const std::exception& e) {
      log_error(std::string("[server] event loop failure: ") + e.what());
    }
  }
  return 0;
}

}  // namespace vorlaine::http

/*
 * Implements a blocking HTTP/1.1 test client on one connected stream socket. The constructor
 * connects over TCP, or over a Unix socket when the port is 0. request() builds the request text
 * and hands it to raw(), which sends it with send_bytes() and parses one answer with
 * read_answer(). Received bytes collect in pending_, so bytes past the end of one answer stay
 * there for the next read_answer() on the same connection. A body is framed by chunked encoding or
 * Content-Length; otherwise it is read until the peer closes or the receive time-out fires.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vorlaine::testing {

// Names are compared without regard to case, and the first matching header wins.
std::string HttpAnswer::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool HttpAnswer::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  return false;
}

HttpClient::HttpClient(const std::string& host, unsigned short port) {
  // With port 0, `host` is a socket path. strncpy copies at most one byte less than sun_path, so
  // the zeroed address keeps the path terminated.
  if (port == 0) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, host.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  } else {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    // Small request writes are sent at once instead of being held back by Nagle's algorithm.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A recv that waits more than 20 seconds fails, and read_more turns that into an exception, so a
  // test fails instead of hanging.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::send_bytes(const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, so
    // the failure surfaces as the exception below.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

std::string HttpClient::read_more() {
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // An orderly close (0) and errors, including the receive time-out, all throw.
  if (n <= 0) throw std::runtime_error("connection closed");
  return std::string(buf, static_cast<size_t>(n));
}

HttpAnswer HttpClient::read_answer(bool head_only) {
  HttpAnswer a;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) pending_ += read_more();
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // The code is read at a fixed offset: in "HTTP/1.1 200 OK", characters 9 to 11 are "200".
  a.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), value);
    pos = e + 2;
  }
  // HEAD answers, 304 and every 1xx answer carry no body. Returning here leaves pending_
  // untouched, so for example the final answer after a 100 Continue can be read by a second call.
  if (head_only || a.status == 304 || a.status == 100 || (a.status >= 100 && a.status < 200)) return a;
  if (::strcasecmp(a.header("Transfer-Encoding").c_str(), "chunked") == 0) {
    for (;;) {
      size_t le;
      while ((le = pending_.find("\r\n")) == std::string::npos) pending_ += read_more();
      // The size line is hexadecimal: "1a\r\n" gives 26, and the loop below waits for 2+2+26+2 =
      // 32 bytes, which covers the size line, the data and its closing CRLF.
      size_t size = std::stoul(pending_.substr(0, le), nullptr, 16);
      while (pending_.size() < le + 2 + size + 2) pending_ += read_more();
      a.body += pending_.substr(le + 2, size);
      pending_.erase(0, le + 2 + size + 2);
      // The zero-size chunk ends the body; its CRLF was consumed by the erase above.
      if (size == 0) break;
    }
  } else if (a.has_header("Content-Length")) {
    size_t len = std::stoul(a.header("Content-Length"));
    while (pending_.size() < len) pending_ += read_more();
    a.body = pending_.substr(0, len);
    pending_.erase(0, len);
  } else {
    // With no framing, reading continues until recv throws on close or time-out. That exception is
    // swallowed, and everything received becomes the body.
    try {
      for (;;) pending_ += read_more();
    } catch (const std::exception&) {
    }
    a.body = std::move(pending_);
    pending_.clear();
  }
  return a;
}

HttpAnswer HttpClient::raw(const std::string& bytes, bool head_only) {
  send_bytes(bytes);
  return read_answer(head_only);
}

HttpAnswer HttpClient::request(const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                               bool send_body_headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // An empty POST or PUT still gets "Content-Length: 0". Passing false for send_body_headers sends
  // the body with no length header at all.
  if (send_body_headers && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return raw(req, method == "HEAD");
}

// Drains incoming data until recv reports EOF or an error, which returns true. Returns false when
// poll times out or fails. Each poll waits the full timeout again, so a steady stream of data
// keeps the loop going.
bool HttpClient::closed_by_peer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace vorlaine::testing

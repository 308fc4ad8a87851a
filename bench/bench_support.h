// Lean loopback HTTP client for benchmarks: reads answers into a reusable
// buffer without keeping them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// One loopback TCP connection reused for consecutive keep-alive requests; each body is read into
// buf_ and overwritten, so only its length survives.
class Connection {
 public:
  explicit Connection(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connect throws, and start_nginx's probe relies on that throw to tell that nothing
    // is listening yet.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One recv reads at most this 1 MiB of body at a time.
    buf_.resize(1 << 20);
  }
  ~Connection() { ::close(fd_); }

  // Loops because send may write only part of the string; MSG_NOSIGNAL turns a closed peer into an
  // error return rather than SIGPIPE, and any return of zero or less throws.
  void send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      off += static_cast<size_t>(n);
    }
  }

  // GET with an optional Range header; returns the body size read.
  size_t get(const std::string& path, const std::string& range = "") {
    // The Range header is added only for a non-empty range; the empty line ends the headers.
    send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (range.empty() ? "" : "Range: bytes=" + range + "\r\n") + "\r\n");
    std::string head;
    for (;;) {
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t len = content_length(head.substr(0, end));
        // Body bytes that came in with the head. Example: separator at 200 in a 300-byte head
        // leaves 96.
        size_t have = head.size() - end - 4;
        while (have < len) {
          // Each read is capped at what remains of this body.
          ssize_t n = ::recv(fd_, buf_.data(), std::min(buf_.size(), len - have), 0);
          if (n <= 0) throw std::runtime_error("recv");
          have += static_cast<size_t>(n);
        }
        // Returns the declared Content-Length, not a count of bytes kept.
        return len;
      }
      ssize_t n = ::recv(fd_, buf_.data(), 4096, 0);
      if (n <= 0) throw std::runtime_error("recv head");
      head.append(buf_.data(), static_cast<size_t>(n));
    }
  }

 private:
  // Both keys are 16 characters long, hence the offset; stoul stops at the CR. Any other spelling
  // throws.
  static size_t content_length(const std::string& head) {
    for (const char* key : {"Content-Length: ", "content-length: "}) {
      auto p = head.find(key);
      if (p != std::string::npos) return std::stoul(head.substr(p + 16));
    }
    throw std::runtime_error("no length in " + head.substr(0, 200));
  }
  int fd_;
  std::vector<char> buf_;
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Prints one "bench" line and flushes it at once.
inline void report(const char* name, double value, const char* unit, const char* budget) {
  std::printf("bench %s: %.2f %s (budget %s)\n", name, value, unit, budget);
  std::fflush(stdout);
}

}  // namespace bench

#include "http/socket_io.h"

#include <cerrno>
#include <vector>

#ifndef _WIN32
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace vorlaine::http {

#ifndef _WIN32
namespace {

bool wait_writable(int s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
}

}  // namespace

bool send_all(int s, std::initializer_list<std::string_view> pieces, std::chrono::milliseconds timeout) {
  std::vector<iovec> iov;
  for (auto p : pieces)
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = iov.size() - first;
    ssize_t n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(s, timeout)) continue;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

bool send_file_span(int s, int file_fd, std::uint64_t offset, std::uint64_t length, std::chrono::milliseconds timeout) {
  auto off = static_cast<off_t>(offset);
  bool use_sendfile = true;
  std::vector<char> buf;
  while (length > 0) {
    if (use_sendfile) {
      ssize_t n = ::sendfile(s, file_fd, &off, static_cast<size_t>(std::min<std::uint64_t>(length, 1 << 20)));
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return false;  // the file got shorter under us
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!wait_writable(s, timeout)) return false;
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) return false;
      use_sendfile = false;
    }
    // Plain copy in 64 KiB pieces where sendfile cannot serve.
    buf.resize(64 * 1024);
    ssize_t got = ::pread(file_fd, buf.data(), std::min<std::uint64_t>(length, buf.size()), off);
    if (got <= 0) return false;
    if (!send_all(s, {std::string_view(buf.data(), static_cast<size_t>(got))}, timeout)) return false;
    off += got;
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool peer_gone(int s) {
  pollfd p{s, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  if (n <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) return true;
  if (p.revents & POLLIN) {
    char c;
    ssize_t r = ::recv(s, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}
#endif

}  // namespace vorlaine::http

/*
 * Gives the worker that owns a connection full, time-limited writes on POSIX and Windows. send_all
 * and send_file_span keep writing until every byte is out. When the kernel buffer is full they
 * wait up to `timeout` for room, and any error or expiry returns false without closing the socket.
 * send_file_span prefers sendfile and otherwise copies the file through send_all. peer_gone is a
 * zero-wait probe that consumes no data.
 */
#include "http/socket_io.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <io.h>
#else
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace vorlaine::http {

#ifndef _WIN32
namespace {

// True only when poll reports POLLOUT with no error, hang-up or invalid-descriptor flag; expiry (n
// == 0) gives false, and EINTR restarts the wait with the full timeout.
bool wait_writable(int s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLOUT, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
}

}  // namespace

// Gathers the non-empty pieces into one iovec array so a single sendmsg can carry headers and body
// together; MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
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
      // EAGAIN is the normal full-buffer result on a non-blocking socket: wait for room, then
      // retry the same remaining entries.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(s, timeout)) continue;
      return false;
    }
    // Skips fully sent entries and trims the first partial one: with pieces of 10 and 20 bytes and
    // n = 15, the first entry is passed, left becomes 5, and the second then starts 5 bytes in
    // with 15 to go.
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
      // sendfile advances `off` itself, so only `length` is reduced here; each call is capped at 1
      // MiB.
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
      // EINVAL or ENOSYS means sendfile cannot serve this descriptor pair, so the rest of the span
      // is copied and sendfile is not tried again; other errors end the send.
      if (errno != EINVAL && errno != ENOSYS) return false;
      use_sendfile = false;
    }
    // Plain copy in 64 KiB pieces where sendfile cannot serve.
    buf.resize(64 * 1024);
    // pread reads at `off`, which continues from wherever sendfile stopped, and does not move the
    // file's own position.
    ssize_t got = ::pread(file_fd, buf.data(), std::min<std::uint64_t>(length, buf.size()), off);
    if (got <= 0) return false;
    if (!send_all(s, {std::string_view(buf.data(), static_cast<size_t>(got))}, timeout)) return false;
    off += got;
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

// A readable socket is peeked for one byte: a zero-byte result means an orderly close, while
// pending data such as a pipelined request stays queued and gives false.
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
#else
namespace {

SOCKET as_socket(native_socket s) { return static_cast<SOCKET>(s); }

bool wait_writable(native_socket s, std::chrono::milliseconds timeout) {
  fd_set write_set, error_set;
  FD_ZERO(&write_set);
  FD_ZERO(&error_set);
  FD_SET(as_socket(s), &write_set);
  FD_SET(as_socket(s), &error_set);
  // The select limit is split from milliseconds: 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000};
  int n = ::select(0, nullptr, &write_set, &error_set, &tv);
  return n > 0 && FD_ISSET(as_socket(s), &write_set) && !FD_ISSET(as_socket(s), &error_set);
}

}  // namespace

bool send_all(native_socket s, std::initializer_list<std::string_view> pieces, std::chrono::milliseconds timeout) {
  // The event loop leaves the socket in blocking mode here: a send time limit
  // keeps a peer that takes nothing from holding the worker.
  DWORD limit = static_cast<DWORD>(timeout.count());
  ::setsockopt(as_socket(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      int chunk = static_cast<int>(std::min<std::size_t>(piece.size(), 1 << 20));
      int n = ::send(as_socket(s), piece.data(), chunk, 0);
      if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() == WSAEWOULDBLOCK && wait_writable(s, timeout)) continue;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return true;
}

bool send_file_span(native_socket s, int file_fd, std::uint64_t offset, std::uint64_t length,
                    std::chrono::milliseconds timeout) {
  if (::_lseeki64(file_fd, static_cast<__int64>(offset), SEEK_SET) < 0) return false;
  std::vector<char> buf(64 * 1024);
  while (length > 0) {
    int got = ::_read(file_fd, buf.data(), static_cast<unsigned>(std::min<std::uint64_t>(length, buf.size())));
    if (got <= 0) return false;  // the file got shorter under us
    if (!send_all(s, {std::string_view(buf.data(), static_cast<size_t>(got))}, timeout)) return false;
    length -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool peer_gone(native_socket s) {
  fd_set read_set, error_set;
  FD_ZERO(&read_set);
  FD_ZERO(&error_set);
  FD_SET(as_socket(s), &read_set);
  FD_SET(as_socket(s), &error_set);
  timeval tv{0, 0};
  int n = ::select(0, &read_set, nullptr, &error_set, &tv);
  // A select failure counts as the peer being gone; no readiness within the zero wait means still
  // connected.
  if (n <= 0) return n < 0;
  if (FD_ISSET(as_socket(s), &error_set)) return true;
  char c;
  int r = ::recv(as_socket(s), &c, 1, MSG_PEEK);
  return r == 0 || (r == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}
#endif

}  // namespace vorlaine::http

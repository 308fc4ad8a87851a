// Blocking writes with a time limit on a socket that the event loop keeps in
// non-blocking mode. Used only by the worker that currently owns the
// connection (the event thread has no operation pending on it meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorlaine::http {

#ifdef _WIN32
using native_socket = std::uintptr_t;
#else
using native_socket = int;
#endif

// Sends all pieces in order. False when the peer has gone away, the
// connection broke, or the peer took nothing for `timeout`.
bool send_all(native_socket s, std::initializer_list<std::string_view> pieces, std::chrono::milliseconds timeout);

// Sends `length` bytes of the open file `file_fd` from `offset`. Same results.
bool send_file_span(native_socket s, int file_fd, std::uint64_t offset, std::uint64_t length,
                    std::chrono::milliseconds timeout);

// True when the peer has closed its side or the connection failed.
bool peer_gone(native_socket s);

}  // namespace vorlaine::http

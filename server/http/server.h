// The HTTP/1.1 server: one event thread accepts connections and reads
// requests (with size and time limits); complete requests go to a pool of at
// most `max_workers` threads that route them and write the answer. A
// connection waiting for its next request holds no worker.
//
// Thread-safety: construct and run() on one thread; the router must be fully
// built before run() and is then only read.
#pragma once

#include "http/router.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vorlaine::http {

struct ServerOptions {
  std::string host = "0.0.0.0";
  unsigned short port = 8787;
  std::string unix_socket;                 // when not empty: listen there instead of TCP
  std::size_t max_workers = 40;
  std::size_t header_limit = 16 * 1024;    // request line and headers -> 431 beyond
  std::uint64_t body_limit = 1024 * 1024;  // request body -> 413 beyond
  std::chrono::seconds header_timeout{60}; // idle keep-alive and header read
  std::chrono::seconds body_timeout{30};   // body read once the header is in
  std::chrono::seconds write_timeout{30};  // each wait for the client to take data
};

// Exit statuses of run().
inline constexpr int kExitBindFailed = 1;
inline constexpr int kExitStartupFailed = 3;

class Server {
 public:
  Server(const Router& router, ServerOptions options);

  // Runs `startup` to its end, then binds and serves until the process is
  // stopped (SIGINT/SIGTERM end the process at once with status 0). Returns
  // kExitStartupFailed when `startup` throws, kExitBindFailed when the
  // address cannot be bound; nothing listens in either case.
  int run(const std::function<void()>& startup);

 private:
  const Router& router_;
  ServerOptions options_;
};

}  // namespace vorlaine::http

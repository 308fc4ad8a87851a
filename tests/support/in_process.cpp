/*
 * Runs a Router on a detached thread inside the test process and polls until its loopback port
 * accepts a TCP connection.
 */
#include "support/in_process.h"

#include "http/server.h"
#include "support/http_client.h"
#include "support/server_process.h"

#include <thread>

namespace vorlaine::testing {

bool eventually(const std::function<bool()>& condition, int ms) {
  // Only the sleeps are counted, not the time spent in condition(); one last check runs after
  // `ms`.
  for (int waited = 0; waited < ms; waited += 20) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

unsigned short serve_in_process(const http::Router& router) {
  const unsigned short port = free_port();
  // The router is captured by reference and the thread is never joined, so the router must outlive
  // the program's use of the server.
  std::thread([&router, port] {
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    http::Server(router, options).run({});
  }).detach();
  // The port is returned once a probe connects, or when the default 15-second wait runs out.
  eventually([port] {
    try {
      HttpClient probe("127.0.0.1", port);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  return port;
}

}  // namespace vorlaine::testing

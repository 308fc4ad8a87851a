// The HTTP server in-process with routes of its own: streaming answers and
// the start-up results.
#include "http/server.h"
#include "support/http_client.h"
#include "support/in_process.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorlaine::http {
namespace {

using testing::HttpClient;

// Shared between the test and the stream callback, which runs on a server thread, so atomics let
// the test poll progress without a lock.
struct Counters {
  std::atomic<int> pieces{0};
  std::atomic<bool> ended{false};
};

TEST(Streaming, ChunkedWithoutLengthAndEndsWhenTheClientLeaves) {
  // Static so the captureless handler and stream lambdas can reach it without capturing, and so it
  // outlives this test's scope.
  static Counters endless;
  static Router router;
  router.add({.methods = {"GET"}, .pattern = "/flv/{id}", .handler = [](Request& r) {
                return Response::stream("video/x-flv", [](StreamSink& sink) {
                  std::string piece(1000, 'v');
                  // The loop ends when the client has gone or a write fails; either way it reaches
                  // the line that sets ended, which the test waits for at its end.
                  while (!sink.client_gone()) {
                    if (!sink.write(piece)) break;
                    ++endless.pieces;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
                  endless.ended = true;
                });
              }});
  router.add({.methods = {"GET"}, .pattern = "/short", .handler = [](Request&) {
                return Response::stream("text/plain", [](StreamSink& sink) {
                  sink.write("one,");
                  sink.write("two");
                });
              }});
  // A zero port stops the test here, before any request is sent.
  unsigned short port = testing::serve_in_process(router);
  ASSERT_NE(port, 0);

  {
    HttpClient c("127.0.0.1", port);
    auto a = c.request("GET", "/short");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "one,two");
    EXPECT_FALSE(a.has_header("Content-Length"));
    EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(c.request("GET", "/short").body, "one,two");  // the connection stays usable
  }
  {
    HttpClient c("127.0.0.1", port);
    // The request is sent raw so the client reads only the answer's head and then drops the
    // connection while the stream is still running.
    c.send_bytes("GET /flv/abc HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.read_answer(true);
    EXPECT_EQ(head.header("Content-Type"), "video/x-flv");
    while (endless.pieces < 10) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Leaving the block above closes the client. This waits up to 400 × 10 ms = 4 s for the callback
  // to notice and return.
  for (int i = 0; i < 400 && !endless.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(endless.ended);
}

TEST(ServerStart, FailingStartupHookGivesStatus3AndNothingListens) {
  Router router;
  ServerOptions options;
  options.host = "127.0.0.1";
  options.port = testing::free_port();
  // The hook throws, so run returns kExitStartupFailed. The connect attempt below throwing shows
  // nothing listens on the port.
  int status = Server(router, options).run([] { throw std::runtime_error("cannot repair the recording folder"); });
  EXPECT_EQ(status, kExitStartupFailed);
  EXPECT_THROW(HttpClient("127.0.0.1", options.port), std::runtime_error);
}

TEST(ServerStart, UnknownHostGivesStatus1) {
  Router router;
  ServerOptions options;
  // 256 is outside an IPv4 octet's 0–255 range, so this host cannot be bound.
  options.host = "256.1.1.1";
  options.port = testing::free_port();
  EXPECT_EQ(Server(router, options).run({}), kExitBindFailed);
}

}  // namespace
}  // namespace vorlaine::http

// A steady request load with and without idle keep-alive connections (and
// half-sent requests) parked on the server. Idle connections must not hold
// workers, so the load should take the same time either way.
// Budget: the load with idle connections at most 1.5 x the time without.
#include "bench_support.h"

#include "support/server_process.h"

#include <memory>
#include <thread>

using vorlaine::testing::ServerProcess;
using vorlaine::testing::TempDir;

namespace {

double steady_load(unsigned short port) {
  constexpr int kThreads = 4, kRequests = 1500;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([port] {
      bench::Connection c(port);
      for (int i = 0; i < kRequests; ++i) c.get("/static/index.html");
    });
  for (auto& th : threads) th.join();
  return bench::seconds_since(t0);
}

}  // namespace

int main() {
  TempDir dir;
  ServerProcess server(dir.path() / "Vorlaine");
  if (!server.start()) return 1;
  steady_load(server.port());  // warm-up
  double alone = steady_load(server.port());

  std::vector<std::unique_ptr<bench::Connection>> parked;
  for (int i = 0; i < 40; ++i) {
    parked.push_back(std::make_unique<bench::Connection>(server.port()));
    parked.back()->get("/static/index.html");
  }
  for (int i = 0; i < 10; ++i) {
    parked.push_back(std::make_unique<bench::Connection>(server.port()));
    parked.back()->send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  }
  double crowded = steady_load(server.port());
  std::printf("steady load: %.3f s alone, %.3f s beside 40 idle and 10 half-sent connections\n", alone, crowded);
  bench::report("idle-connections", crowded / alone, "x", "1.5 x");
  return 0;
}

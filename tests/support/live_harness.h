// A simulated live relay over real WSS on 127.0.0.1, with a test CA made for
// it, and what a StreamProxy or a recorder needs to reach it: live addresses
// built by the service's own WebPlayer client and the connection settings
// that trust the CA. Also small helpers for tests of live streams.
//
// Thread-safety: the harness is set up and torn down by one thread; the relay
// itself is thread-safe (sim/live_relay.h).
#pragma once

#include "flv_proxy.h"
#include "server_process.h"
#include "sim/live_relay.h"
#include "test_ca.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorlaine::testing {

inline constexpr const char* kLiveOrigin = "https://gateway.sim.test";
inline constexpr const char* kLiveProductKey = "5e1f0c3a-9b2";
inline constexpr const char* kLiveToken = "sd-good";

class LiveHarness {
 public:
  // `adjust` may change the relay's options before it starts (speed, noise,
  // hello wait...). Every device id is accepted.
  explicit LiveHarness(const std::function<void(sim::LiveRelayOptions&)>& adjust = {});

  sim::LiveRelay& relay() { return *relay_; }
  const fs::path& dir() const { return dir_.path(); }
  const TestPki& pki() const { return pki_; }

  // The live address of a camera whose relay lookup points at this relay.
  std::string live_url(const std::string& device_id) const;
  // TLS that trusts the test CA, and the gateway Origin the relay expects.
  LiveSettings live_settings() const;

  // Waits for the relay's connection `id` to end.
  bool wait_ended(std::size_t id, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  TempDir dir_;
  TestPki pki_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<sim::LiveRelay> relay_;
};

// Polls `condition` every 5 ms until it holds or `limit` passed.
bool becomes_true(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The relay's bodies joined, from `from` up to (not including) `to`.
std::string joined(const std::vector<std::shared_ptr<const std::string>>& bodies, std::size_t from, std::size_t to);

// Standard output of this process goes into a file while the object lives
// (or until text() is called), so a test can read the log lines.
class StdoutCapture {
 public:
  explicit StdoutCapture(fs::path file);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Ends the capture (once) and returns what was written.
  std::string text();
  // The captured lines that begin with `prefix`.
  std::vector<std::string> lines(const std::string& prefix);

 private:
  void restore();
  fs::path file_;
  int saved_ = -1;
  std::string text_;
  bool done_ = false;
};

}  // namespace vorlaine::testing

// The camera-cloud simulator as one object: an HTTPS server on loopback that
// speaks the account gateway and the WebPlayer open API (and the control
// calls of control.h), verifying every request it gets.
//
// Thread-safety: construct and destroy on one thread; state() may be used
// from any thread while the simulator runs.
#pragma once

#include "sim/live_relay.h"

#include "sim/https_server.h"
#include "sim/router.h"
#include "sim/state.h"

#include <memory>
#include <string>

namespace vorlaine::sim {

class VendorSim {
 public:
  // Starts listening at once; throws std::runtime_error when it cannot.
  explicit VendorSim(SimOptions options);
  ~VendorSim();

  unsigned short port() const { return server_->port(); }
  // "https://<host>:<port>", the base address of both APIs.
  std::string base_url() const;
  SimState& state() { return state_; }
  // The live relay behind every device's live address (same host and port).
  LiveRelay& relay() { return *relay_; }
  std::size_t connections() const { return server_->connections(); }
  void stop() { server_->stop(); }

 private:
  SimState state_;
  Router router_;
  std::unique_ptr<LiveRelay> relay_;
  std::unique_ptr<HttpsServer> server_;
};

}  // namespace vorlaine::sim

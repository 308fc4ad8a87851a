// The camera-cloud simulator running in the test's own process over real TLS
// on 127.0.0.1, with a test CA made for it, and the client settings that
// reach and trust it.
#pragma once

#include "server_process.h"
#include "sim/simulator.h"
#include "test_ca.h"
#include "vendor_config.h"

#include <chrono>
#include <memory>

namespace vorlaine::testing {

class VendorSimRunner {
 public:
  // `options`: everything but the certificate, which the runner makes.
  explicit VendorSimRunner(sim::SimOptions options = {});

  sim::VendorSim& sim() { return *sim_; }
  const TestPki& pki() const { return pki_; }
  const fs::path& dir() const { return dir_.path(); }
  // Both base addresses on the simulator, its keys and its CA; `timeout` for
  // every connect, send and wait for reply data.
  VendorConfig client_config(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  TempDir dir_;
  TestPki pki_;
  std::unique_ptr<sim::VendorSim> sim_;
};

}  // namespace vorlaine::testing

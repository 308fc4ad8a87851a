// The fault injector: a thread that, every few seconds, does one random harm
// to the run:
//  - live relay: a fault queued for a camera (drop, close, silent stream,
//    refusal after the hello, no header, a burst) and that camera's running
//    connection cut, so that its recorder meets the fault on reconnecting; or
//    a refusal of the next handshake of any camera;
//  - vendor API: an error status, a reply slower than the service's time-out,
//    a dropped connection, a broken reply or a redirect, for one to three calls;
//  - settings through the service's own API: the camera selection, the segment
//    length, the storage folder, the quota.
// Restarts are the main loop's (main.cpp); while one is in progress no vendor
// or relay faults are queued, so resume times are measured fairly.
#pragma once

#include "common.h"
#include "sim_control.h"

#include <atomic>
#include <thread>

namespace vorlaine::soak {

struct FaultPlan {
  double every_min = 6, every_max = 15;  // seconds between faults
  std::string root_a, root_b;
  std::vector<double> storage_gb;  // quotas to choose from
};

class FaultInjector {
 public:
  FaultInjector(Shared& shared, Tally& tally, Random& random, SimControl& sim, std::vector<Camera> cameras, FaultPlan plan);
  ~FaultInjector();
  void start();
  void stop();

  // Applies a settings patch through the service and records what took effect; false when refused.
  static bool put_settings(Shared& shared, const Json& patch, std::string& detail);
  static std::int64_t quota_bytes(double storage_gb);

 private:
  void run();
  void relay_fault();
  void vendor_fault();
  void settings_change();

  Shared& shared_;
  Tally& tally_;
  Random& random_;
  SimControl& sim_;
  std::vector<Camera> cameras_;
  FaultPlan plan_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vorlaine::soak

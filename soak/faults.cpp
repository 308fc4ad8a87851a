/*
 * Runs the fault injector's thread and provides the settings call that main also uses. run wakes
 * every 200 ms and, once the randomly spaced due time has passed, rolls one of three harms: relay
 * faults (45 %), vendor faults (30 %) or settings changes (25 %). Relay and vendor faults are
 * posted to the simulator's control endpoints and are skipped while Shared is quiet. Settings
 * changes go through put_settings, which writes what the service saved back into Shared for the
 * scanner and the load.
 */
#include "faults.h"

#include "service_api.h"

#include <cmath>

namespace vorlaine::soak {

FaultInjector::FaultInjector(Shared& shared, Tally& tally, Random& random, SimControl& sim, std::vector<Camera> cameras,
                             FaultPlan plan)
    : shared_(shared), tally_(tally), random_(random), sim_(sim), cameras_(std::move(cameras)), plan_(std::move(plan)) {}

FaultInjector::~FaultInjector() { stop(); }

void FaultInjector::start() { thread_ = std::thread([this] { run(); }); }

void FaultInjector::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// For example, 0.015 GB gives 0.015 x 0.9 x 1073741824 = 14495514.6, truncated to 14495514 bytes.
std::int64_t FaultInjector::quota_bytes(double storage_gb) {
  // As the service computes it: storage x (1 - reserve/100) x GiB, reserve 10 %.
  return static_cast<std::int64_t>(storage_gb * 0.9 * 1024.0 * 1024.0 * 1024.0);
}

bool FaultInjector::put_settings(Shared& shared, const Json& patch, std::string& detail) {
  auto service = shared.service();
  if (!service.up || service.cookie.empty()) {
    detail = "no session";
    return false;
  }
  // The new root and quota count from before the request: the service may
  // prune under them before it answers. The old ones stay valid until the
  // answer (the scanner allows a few seconds more).
  const std::string old_root = shared.root();
  // The root and quota are set before the request. When neither the request nor the read-back
  // succeeds, only the old root is restored, and the new quota span stays.
  if (patch.contains("record_dir")) shared.set_root(patch["record_dir"].get<std::string>());
  if (patch.contains("storage_gb")) shared.set_quota(quota_bytes(patch["storage_gb"].get<double>()));
  Answer a;
  try {
    a = ServiceApi(service.port, service.cookie).call("PUT", "/api/settings", patch.dump());
  } catch (const std::exception& e) {
    a.status = 0;
    a.body = e.what();
  }
  Json saved = a.json();
  // On a non-200 answer or a body that is not an object, the settings are read back so that Shared
  // matches what the service holds. The result stays false because it depends only on a.status.
  if (a.status != 200 || !saved.is_object()) {
    detail = "answered " + std::to_string(a.status) + " " + a.body.substr(0, 200);
    // A failed request may still have been saved: read back what holds.
    try {
      saved = ServiceApi(service.port, service.cookie).get_json("/api/settings");
    } catch (const std::exception&) {
      if (patch.contains("record_dir")) shared.set_root(old_root);
      return false;
    }
  }
  std::set<std::string> selected;
  // Shared is refreshed from the saved settings, not from the patch, so a part the service refused
  // leaves Shared as the service has it.
  for (const auto& id : saved["selected_device_ids"]) selected.insert(id.get<std::string>());
  shared.set_selected(selected);
  shared.set_root(saved["record_dir"].get<std::string>());
  shared.set_quota(quota_bytes(saved["storage_gb"].get<double>()));
  shared.set_segment_minutes(saved["segment_minutes"].get<int>());
  return a.status == 200;
}

void FaultInjector::run() {
  double next = now_s() + plan_.every_min;
  while (!stop_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (now_s() < next) continue;
    // For example, every_min 6, every_max 15 and a draw of 0.5 put the next fault 10.5 s later.
    // The first fault comes every_min seconds after the thread starts.
    next = now_s() + plan_.every_min + random_.uniform() * (plan_.every_max - plan_.every_min);
    const double roll = random_.uniform();
    try {
      if (roll < 0.45) relay_fault();
      else if (roll < 0.75) vendor_fault();
      else settings_change();
    } catch (const std::exception& e) {
      // The exception is counted and the loop goes on; an exception leaving the thread function
      // would end the whole process.
      tally_.add("fault errors");
    }
  }
}

void FaultInjector::relay_fault() {
  if (shared_.quiet_vendor()) return;
  const auto selected = shared_.selected();
  if (selected.empty()) return;
  std::vector<std::string> ids(selected.begin(), selected.end());
  const std::string device = random_.pick(ids);
  // "drop" is listed twice, so its chance is 2 in 8. "handshake" is not sent as a kind itself; it
  // becomes a refusal.
  static const std::vector<std::string> kinds = {"drop", "drop", "close", "silent", "refuse", "no_header", "burst", "handshake"};
  const std::string kind = random_.pick(kinds);
  Json f = Json::object();
  if (kind == "handshake") {
    // A handshake refusal carries an empty device_id and a status of 403 or 502 instead of an
    // after count.
    f = Json{{"kind", "refuse"}, {"device_id", ""}, {"status", random_.chance(0.5) ? 403 : 502}};
  } else {
    // after is drawn from 0 to 600, or from 50 to 600 for a burst.
    f = Json{{"kind", kind}, {"device_id", device}, {"after", random_.between(kind == "burst" ? 50 : 0, 600)}};
  }
  sim_.call("POST", "/__sim/live/faults", f);
  // The fault hits the camera's next connection: end the running one now.
  sim_.call("POST", "/__sim/live/cut", Json{{"device_id", device}});
  tally_.add("relay " + kind);
}

void FaultInjector::vendor_fault() {
  if (shared_.quiet_vendor()) return;
  // The empty path is listed twice, so two picks in five send an empty path.
  static const std::vector<std::string> paths = {"", "", "/h5player/api/open/esd/deviceList",
                                                 "/h5player/api/open/lookup/getRelayIp",
                                                 "/h5player/api/open/cloud/thirdLogin"};
  static const std::vector<std::string> kinds = {"status", "status", "delay", "drop", "broken", "redirect"};
  const std::string kind = random_.pick(kinds);
  Json f = Json{{"path", random_.pick(paths)}, {"kind", kind}, {"count", random_.between(1, 3)}};
  if (kind == "status") f["status"] = random_.pick(std::vector<int>{500, 502, 503, 401});
  if (kind == "delay") {
    // count is forced to 1, so only one call is delayed past the time-out.
    f["delay_ms"] = random_.between(31000, 34000);  // past the service's 30 s time-out
    f["count"] = 1;
  }
  sim_.call("POST", "/__sim/faults", f);
  tally_.add("vendor " + kind);
}

void FaultInjector::settings_change() {
  const double roll = random_.uniform();
  Json patch = Json::object();
  std::string what;
  if (roll < 0.35) {
    // Leave out one to three cameras, or take them all back.
    const auto selected = shared_.selected();
    std::vector<std::string> all;
    for (const auto& c : cameras_) all.push_back(c.id);
    // When some cameras are already left out, all are taken back. With all of them selected, 30 %
    // of changes still resend the full list, and the rest remove some cameras.
    if (selected.size() < all.size() || random_.chance(0.3)) {
      patch["selected_device_ids"] = all;
      what = "settings cameras all";
    } else {
      std::vector<std::string> keep = all;
      // n is drawn once, and each removal picks from what is left, so with 16 cameras at least 13
      // remain.
      for (int n = random_.between(1, 3); n > 0; --n) keep.erase(keep.begin() + random_.between(0, static_cast<int>(keep.size()) - 1));
      patch["selected_device_ids"] = keep;
      what = "settings cameras fewer";
    }
  } else if (roll < 0.6) {
    patch["segment_minutes"] = shared_.segment_minutes() == 1 ? 2 : 1;
    what = "settings segment length";
  } else if (roll < 0.8) {
    // Any root other than root_a, including the empty one, switches to root_a.
    patch["record_dir"] = shared_.root() == plan_.root_a ? plan_.root_b : plan_.root_a;
    what = "settings storage folder";
  } else {
    patch["storage_gb"] = random_.pick(plan_.storage_gb);
    what = "settings quota";
  }
  std::string detail;
  if (put_settings(shared_, patch, detail)) tally_.add(what);
  else tally_.add("settings refused or failed");
}

}  // namespace vorlaine::soak

// What every part of the soak driver shares: the run clock, progress lines,
// the random source, the cameras, and the state that the fault injector, the
// load, the scanner and the main loop read and change while the run goes on.
#pragma once

#include "base/json.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorlaine::soak {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds since the driver started (monotonic): every event and sample carries it.
double now_s();
// "[mm:ss] text" on standard output, whole lines only.
void say(const std::string& text);

// One random source for the run, seeded from SOAK_SEED or the clock; the seed
// is printed so a failing run can be repeated with the same choices.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  int between(int lo, int hi);  // inclusive
  double uniform();             // [0, 1)
  bool chance(double p) { return uniform() < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(between(0, static_cast<int>(v.size()) - 1))];
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

struct Camera {
  std::string id;
  std::string name;
};

// A time span of the run during which a setting held.
struct RootSpan {
  std::string root;
  double from = 0, to = 1e18;  // to: open while it still holds
};
struct QuotaSpan {
  std::int64_t bytes = 0;
  double from = 0, to = 1e18;
};

// The run's changing state; every member behind the one lock.
class Shared {
 public:
  struct Service {
    bool up = false;
    unsigned short port = 0;
    std::string cookie;  // "" until the driver logged in after the latest start
    int generation = 0;  // counts starts
  };

  Service service() const;
  void set_service(Service s);
  void set_cookie(int generation, const std::string& cookie);

  std::set<std::string> selected() const;
  void set_selected(std::set<std::string> ids);

  // The recording root and the quota, with their history (the scanner judges deletions by it).
  std::string root() const;
  void set_root(const std::string& root);
  std::vector<RootSpan> roots() const;
  void set_quota(std::int64_t bytes);
  std::vector<QuotaSpan> quotas() const;
  int segment_minutes() const;
  void set_segment_minutes(int m);

  // While true (a restart and the wait for recording to resume), no vendor
  // faults are queued: the resume time is measured against a healthy cloud.
  bool quiet_vendor() const;
  void set_quiet_vendor(bool q);

  // Driver requests to the service in flight (conversions, viewers): samples
  // taken when none ran for a while are compared for leaks.
  void busy(int delta);
  double idle_since() const;  // now_s() when busy, else when the last request ended

  // Web session ids the driver received: they must never reach the log either.
  std::vector<std::string> cookies() const;

 private:
  mutable std::mutex mutex_;
  Service service_;
  std::vector<std::string> cookies_;
  std::set<std::string> selected_;
  std::vector<RootSpan> roots_;
  std::vector<QuotaSpan> quotas_;
  int segment_minutes_ = 1;
  bool quiet_vendor_ = false;
  int busy_ = 0;
  double idle_since_ = 0;
};

// Counters of what the run did, for the table and the progress lines.
struct Tally {
  std::mutex mutex;
  std::map<std::string, long long> counts;
  void add(const std::string& key, long long n = 1) {
    std::lock_guard lock(mutex);
    counts[key] += n;
  }
  long long get(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
  }
};

}  // namespace vorlaine::soak

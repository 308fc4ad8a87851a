/*
 * Provides the run clock, timestamped output, a locked random source and the Shared state. Every
 * Shared accessor takes the one mutex and returns a copy, so callers never hold references into
 * the state. The root and quota setters keep a history of spans: a new value closes the open span
 * at now_s() and opens another, while repeating the current value changes nothing. busy counts
 * requests in flight and notes the moment the count returns to zero.
 */
#include "common.h"

#include <cstdio>
#include <iostream>

namespace vorlaine::soak {

namespace {
// Set during static initialisation, so now_s() counts from before main starts.
const Clock::time_point g_start = Clock::now();
std::mutex g_out;
}  // namespace

double now_s() { return std::chrono::duration<double>(Clock::now() - g_start).count(); }

void say(const std::string& text) {
  const int t = static_cast<int>(now_s());
  char stamp[32];
  // For example, t = 125 gives "[02:05] ". Minutes do not wrap at 60, so t = 3725 gives "[62:05]
  // ".
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d] ", t / 60, t % 60);
  std::lock_guard lock(g_out);
  std::cout << stamp << text << std::endl;
}

int Random::between(int lo, int hi) {
  std::lock_guard lock(mutex_);
  return std::uniform_int_distribution<int>(lo, hi)(engine_);
}

double Random::uniform() {
  std::lock_guard lock(mutex_);
  return std::uniform_real_distribution<double>(0, 1)(engine_);
}

Shared::Service Shared::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

void Shared::set_service(Service s) {
  std::lock_guard lock(mutex_);
  service_ = std::move(s);
}

void Shared::set_cookie(int generation, const std::string& cookie) {
  std::lock_guard lock(mutex_);
  // A cookie from a login of an older generation is not applied to the current service. Every
  // cookie is still kept for the final search of the log.
  if (service_.generation == generation) service_.cookie = cookie;
  cookies_.push_back(cookie);
}

std::vector<std::string> Shared::cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}

std::set<std::string> Shared::selected() const {
  std::lock_guard lock(mutex_);
  return selected_;
}

void Shared::set_selected(std::set<std::string> ids) {
  std::lock_guard lock(mutex_);
  selected_ = std::move(ids);
}

std::string Shared::root() const {
  std::lock_guard lock(mutex_);
  return roots_.empty() ? std::string() : roots_.back().root;
}

void Shared::set_root(const std::string& root) {
  std::lock_guard lock(mutex_);
  if (!roots_.empty() && roots_.back().root == root) return;
  const double t = now_s();
  // For example, set_root("a") at 10 s and then set_root("b") at 50 s leave the spans a from 10 to
  // 50 and b from 50 onward.
  if (!roots_.empty()) roots_.back().to = t;
  roots_.push_back({root, t});
}

std::vector<RootSpan> Shared::roots() const {
  std::lock_guard lock(mutex_);
  return roots_;
}

void Shared::set_quota(std::int64_t bytes) {
  std::lock_guard lock(mutex_);
  if (!quotas_.empty() && quotas_.back().bytes == bytes) return;
  const double t = now_s();
  if (!quotas_.empty()) quotas_.back().to = t;
  quotas_.push_back({bytes, t});
}

std::vector<QuotaSpan> Shared::quotas() const {
  std::lock_guard lock(mutex_);
  return quotas_;
}

int Shared::segment_minutes() const {
  std::lock_guard lock(mutex_);
  return segment_minutes_;
}

void Shared::set_segment_minutes(int m) {
  std::lock_guard lock(mutex_);
  segment_minutes_ = m;
}

bool Shared::quiet_vendor() const {
  std::lock_guard lock(mutex_);
  return quiet_vendor_;
}

void Shared::set_quiet_vendor(bool q) {
  std::lock_guard lock(mutex_);
  quiet_vendor_ = q;
}

void Shared::busy(int delta) {
  std::lock_guard lock(mutex_);
  busy_ += delta;
  if (busy_ == 0) idle_since_ = now_s();
}

double Shared::idle_since() const {
  std::lock_guard lock(mutex_);
  return busy_ > 0 ? now_s() : idle_since_;
}

}  // namespace vorlaine::soak

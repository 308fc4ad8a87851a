/*
 * Implements State's accessors. Each method locks lock_ for one copy, swap or comparison of a
 * single member, and returns copies (shared pointers or strings) that stay usable after the lock
 * is released.
 */
#include "app/state.h"

namespace vorlaine::app {

std::shared_ptr<VAROClient> State::client() const {
  std::lock_guard l(lock_);
  return client_;
}
void State::set_client(std::shared_ptr<VAROClient> c) {
  std::lock_guard l(lock_);
  client_ = std::move(c);
}
std::shared_ptr<WebPlayerClient> State::wp() const {
  std::lock_guard l(lock_);
  return wp_;
}
void State::set_wp(std::shared_ptr<WebPlayerClient> w) {
  std::lock_guard l(lock_);
  wp_ = std::move(w);
}
bool State::wp_is(const std::shared_ptr<WebPlayerClient>& w) const {
  std::lock_guard l(lock_);
  return wp_ == w;
}
std::shared_ptr<const Json> State::devices() const {
  std::lock_guard l(lock_);
  return devices_;
}
void State::set_devices(Json list) {
  // The new list is allocated before locking, so only the pointer swap happens under the lock.
  auto fresh = std::make_shared<const Json>(std::move(list));
  std::lock_guard l(lock_);
  devices_ = std::move(fresh);
}
std::string State::web_sid() const {
  std::lock_guard l(lock_);
  return web_sid_;
}
void State::set_web_sid(std::string sid) {
  std::lock_guard l(lock_);
  web_sid_ = std::move(sid);
}
// The first call returns false and every later call returns true; _start_device_watch relies on
// this to start a single watch thread.
bool State::mark_watch_started() {
  std::lock_guard l(lock_);
  bool was = watch_started_;
  watch_started_ = true;
  return was;
}
double State::token_refresh_at() const {
  std::lock_guard l(lock_);
  return token_refresh_at_.value_or(0.0);
}
void State::set_token_refresh_at(double t) {
  std::lock_guard l(lock_);
  token_refresh_at_ = t;
}

}  // namespace vorlaine::app

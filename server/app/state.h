// The state the request handlers and the device watch share: the current
// vendor clients, the device list, the web session id and two bookkeeping
// values. Each read or replacement is one step under the state lock, never
// held across a network call or a file operation; the objects handed out are
// shared pointers, so a reader keeps working on what it took even when
// another thread replaces the member meanwhile.
#pragma once

#include "base/json.h"
#include "varo_api.h"
#include "webplayer_api.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorlaine::app {

class State {
 public:
  std::shared_ptr<VAROClient> client() const;
  void set_client(std::shared_ptr<VAROClient> c);
  std::shared_ptr<WebPlayerClient> wp() const;
  void set_wp(std::shared_ptr<WebPlayerClient> w);
  // True when `w` is still the current WebPlayer client.
  bool wp_is(const std::shared_ptr<WebPlayerClient>& w) const;

  std::shared_ptr<const Json> devices() const;  // never null: an empty list at first
  void set_devices(Json list);

  std::string web_sid() const;
  void set_web_sid(std::string sid);

  // Sets the flag and tells whether it was already set.
  bool mark_watch_started();

  double token_refresh_at() const;  // 0 when never set
  void set_token_refresh_at(double t);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<VAROClient> client_;
  std::shared_ptr<WebPlayerClient> wp_;
  std::shared_ptr<const Json> devices_ = std::make_shared<const Json>(Json::array());
  std::string web_sid_;
  bool watch_started_ = false;
  std::optional<double> token_refresh_at_;
};

}  // namespace vorlaine::app

// The simulator's control calls (sim/control.h) over HTTPS with the run's CA:
// vendor faults, live relay faults, the device list, the secrets it handed out
// and its verification log.
#pragma once

#include "base/json.h"
#include "net/https_client.h"

#include <string>

namespace vorlaine::soak {

class SimControl {
 public:
  SimControl(std::string base_url, const std::string& ca_file);
  // Throws unless the simulator answers 200.
  Json call(const std::string& method, const std::string& path, const Json& body = nullptr);
  const std::string& base_url() const { return base_; }

 private:
  std::string base_;
  net::HttpsClient client_;
};

}  // namespace vorlaine::soak

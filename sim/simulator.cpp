#include "sim/simulator.h"

#include "sim/control.h"
#include "sim/gateway.h"
#include "sim/player_api.h"

namespace vorlaine::sim {

VendorSim::VendorSim(SimOptions options) : state_(options), router_(state_) {
  add_gateway_routes(router_, state_);
  add_player_routes(router_, state_);
  add_control_routes(router_, state_, [this] { return connections(); });
  server_ = std::make_unique<HttpsServer>(options.host, options.port, options.cert_file, options.key_file,
                                          [this](const SimRequest& req) { return router_.handle(req); });
  state_.set_port(server_->port());
}

VendorSim::~VendorSim() { server_->stop(); }

std::string VendorSim::base_url() const {
  return "https://" + state_.options().host + ":" + std::to_string(server_->port());
}

}  // namespace vorlaine::sim

/*
 * Builds the simulator: one SimState shared by a Router whose routes are added here, an HTTPS
 * server that hands every request to that router, and a live relay with no server of its own,
 * reached through a control route on the same port. The relay is built after the server because
 * its origin needs the bound port.
 */
#include "sim/simulator.h"

#include "sim/control.h"
#include "sim/gateway.h"
#include "sim/player_api.h"
#include "sim/player_script.h"

namespace vorlaine::sim {

VendorSim::VendorSim(SimOptions options) : state_(options), router_(state_) {
  add_gateway_routes(router_, state_);
  add_player_routes(router_, state_);
  add_control_routes(router_, state_, [this] { return connections(); });
  add_player_script_routes(router_, state_);
  server_ = std::make_unique<HttpsServer>(options.host, options.port, options.cert_file, options.key_file,
                                          [this](const SimRequest& req) { return router_.handle(req); });
  // With port 0 the real port is known only now, and the built-in devices and relays take their
  // addresses from it.
  state_.set_port(server_->port());

  // The live relay shares the port: a device's live address names its region.
  LiveRelayOptions live;
  live.own_server = false;
  live.origin = base_url();
  live.hello.product_key = state_.options().product_key;
  live.hello.token_valid = [this](const std::string& token) { return state_.sd_token_valid(token); };
  // Records may carry the id under either key, as the built-in list does.
  live.hello.device_known = [this](const std::string& id) {
    for (const auto& d : state_.devices())
      if (d.value("deviceid", "") == id || d.value("deviceId", "") == id) return true;
    return false;
  };
  live.on_violation = [this](const std::string& rule, const std::string& detail) {
    state_.record_violation("/h5player/live", rule, detail);
  };
  live.media_cache = std::filesystem::temp_directory_path() / "vorlaine-sim-media";
  live.keep_bodies = options.keep_bodies;
  if (!options.body_log.empty()) live.body_log = std::make_shared<BodyLog>(options.body_log);
  live.camera.clip.kbit = options.camera_kbit;
  relay_ = std::make_unique<LiveRelay>(live);
  router_.add_control("GET", "/h5player/live", [this](const SimRequest& r) { return relay_->handle(r); });
  add_live_control_routes(router_, *relay_);
}

VendorSim::~VendorSim() {
  relay_->stop();
  server_->stop();
}

std::string VendorSim::base_url() const {
  return "https://" + state_.options().host + ":" + std::to_string(server_->port());
}

}  // namespace vorlaine::sim

/*
 * Creates a test PKI in the runner's temporary directory and builds the simulator on its server
 * certificate; client_config hands a client the simulator's address, keys and CA.
 */
#include "vendor_sim_runner.h"

namespace vorlaine::testing {

// Relies on dir_ being declared before pki_, so the directory exists when the PKI is written
// there.
VendorSimRunner::VendorSimRunner(sim::SimOptions options) : pki_(make_test_pki(dir_.path())) {
  options.cert_file = pki_.leaf_cert.string();
  options.key_file = pki_.leaf_key.string();
  sim_ = std::make_unique<sim::VendorSim>(std::move(options));
}

VendorConfig VendorSimRunner::client_config(std::chrono::milliseconds timeout) const {
  const auto& opt = sim_->state().options();
  VendorConfig config;
  config.gateway_base = sim_->base_url();
  config.webplayer_base = sim_->base_url();
  config.app_key = opt.app_key;
  config.app_secret = opt.app_secret;
  config.product_key = opt.product_key;
  config.webplayer_secret = opt.webplayer_secret;
  config.ca_file = pki_.ca_cert.string();
  config.timeout = timeout;
  return config;
}

}  // namespace vorlaine::testing

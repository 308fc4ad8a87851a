// vendor-sim: the camera-cloud simulator as a program.
//
//   vendor-sim --cert CERT.pem --key KEY.pem [--host 127.0.0.1] [--port 0]
//              [--auto-confirm-ms N] [--qr-expire-ms N] [--plain-every N]
//              [--devices FILE.json] [--phone NUMBER]
//              [--body-log FILE] [--camera-kbit N]
//
// --body-log writes the live relay's compact record of every connection
// (sim/body_log.h) to FILE and keeps no bodies in memory, for long runs;
// --camera-kbit sets the simulated cameras' video bitrate.
//
// The vendor keys come from VARO_APP_KEY, VARO_APP_SECRET, VARO_PRODUCT_KEY
// and VARO_WEBPLAYER_SECRET (the values the service is given), else built-in
// test values. Prints "vendor-sim listening on https://HOST:PORT" once ready
// and serves until it is stopped (SIGINT or SIGTERM).
#include "base/fs.h"
#include "base/json.h"
#include "sim/simulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

using vorlaine::sim::SimOptions;

namespace {
void usage() {
  std::cerr << "usage: vendor-sim --cert CERT.pem --key KEY.pem [--host H] [--port P] [--auto-confirm-ms N]\n"
               "                  [--qr-expire-ms N] [--plain-every N] [--devices FILE.json] [--phone NUMBER]\n"
               "                  [--body-log FILE] [--camera-kbit N]\n";
}

void from_env(std::string& target, const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) target = value;
}
}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  options.verbose = true;
  from_env(options.app_key, "VARO_APP_KEY");
  from_env(options.app_secret, "VARO_APP_SECRET");
  from_env(options.product_key, "VARO_PRODUCT_KEY");
  from_env(options.webplayer_secret, "VARO_WEBPLAYER_SECRET");
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (i + 1 >= argc) {
        usage();
        return 2;
      }
      std::string value = argv[++i];
      if (arg == "--cert") options.cert_file = value;
      else if (arg == "--key") options.key_file = value;
      else if (arg == "--host") options.host = value;
      else if (arg == "--port") options.port = static_cast<unsigned short>(std::stoi(value));
      else if (arg == "--auto-confirm-ms") options.qr_auto_confirm_ms = std::stoi(value);
      else if (arg == "--qr-expire-ms") options.qr_expire_ms = std::stoi(value);
      else if (arg == "--plain-every") options.plain_every = std::stoi(value);
      else if (arg == "--phone") options.phone = value;
      else if (arg == "--body-log") {
        options.body_log = value;
        options.keep_bodies = false;
      } else if (arg == "--camera-kbit") options.camera_kbit = std::stoi(value);
      else if (arg == "--devices") options.devices = vorlaine::Json::parse(vorlaine::read_file(value));
      else {
        usage();
        return 2;
      }
    }
    if (options.cert_file.empty() || options.key_file.empty()) {
      usage();
      return 2;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // only this thread takes them

    vorlaine::sim::VendorSim sim(options);
    std::cout << "vendor-sim listening on " << sim.base_url() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vendor-sim: " << e.what() << "\n";
    return 1;
  }
}

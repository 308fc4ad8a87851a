// A stand-in for the vendor's WebPlayer browser script, served by the
// simulator for the live page in tests and in the demo:
//   GET /player/WebPlayer.js   the script (any query, such as the version)
//   GET /player/devices        the device list for the script's
//                              WebPlayer.getDeviceList, given "productKey" and
//                              "token" (an sdToken this simulator issued)
//
// The script offers what the live page relies on: WebPlayer.getDeviceList,
// new WebPlayer(options), playLive, play, stop and destroy. A player draws a
// labelled moving test picture into its mount element. Every call is recorded
// in window.__webplayerCalls and every player in window.__webplayers, so that
// tests can see what the page asked of the player.
//
// Thread-safety: the routes only read the simulator's state, which is
// thread-safe.
#pragma once

#include "sim/router.h"
#include "sim/state.h"

#include <string>

namespace vorlaine::sim {

// The script's text.
const std::string& player_script_source();

void add_player_script_routes(Router& router, SimState& state);

}  // namespace vorlaine::sim

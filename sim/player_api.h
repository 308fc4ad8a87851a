// The simulated WebPlayer open API: player login, device list and relay
// lookup, with the wrapping, the form field and the signature checked on
// every request.
#pragma once

#include "sim/router.h"
#include "sim/state.h"

namespace vorlaine::sim {

void add_player_routes(Router& router, SimState& state);

}  // namespace vorlaine::sim

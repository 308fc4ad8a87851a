// The simulated account gateway: QR login start and poll, with the signed
// headers checked on every request.
#pragma once

#include "sim/router.h"
#include "sim/state.h"

namespace vorlaine::sim {

void add_gateway_routes(Router& router, SimState& state);

}  // namespace vorlaine::sim

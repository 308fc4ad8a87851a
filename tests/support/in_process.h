// Helpers for tests that run pieces of the service in the test's own process.
#pragma once

#include "http/router.h"

#include <chrono>
#include <functional>

namespace vorlaine::testing {

// Polls `condition` every 20 ms until it holds or `ms` have passed.
bool eventually(const std::function<bool()>& condition, int ms = 15000);

// Serves `router` on a free loopback port for the rest of the test program
// (an in-process server cannot be stopped) and returns the port once it
// accepts connections. `router` must live as long.
unsigned short serve_in_process(const http::Router& router);

}  // namespace vorlaine::testing

// Control calls of the simulator, under /__sim/ (JSON in, JSON out):
//   GET    /__sim/violations      {"violations": [{"path", "rule", "detail"}...]}
//   DELETE /__sim/violations      clears the verification log
//   POST   /__sim/faults          queues a fault: {"path", "kind", "status",
//                                 "delay_ms", "body", "wrapped", "count"}
//   DELETE /__sim/faults          drops queued faults
//   POST   /__sim/qr/confirm      {"hjq_token"?, "phone"?}: the phone app confirms
//   POST   /__sim/qr/expire       {"hjq_token"?}: the QR code expires
//   PUT    /__sim/devices         the device list (a JSON array)
//   PUT    /__sim/relays          device id -> relay record
//   PUT    /__sim/config          {"plain_every"?, "qr_auto_confirm_ms"?}
//   POST   /__sim/sdtokens/revoke every issued sdToken stops working
//   GET    /__sim/stats           {"connections", "last_server_name"}
//   GET    /__sim/secrets         every key and token handed out (SimState::secrets)
//   POST   /__sim/live/faults     queues a live relay fault: {"kind": "refuse" | "drop" |
//                                 "close" | "silent" | "no_header" | "second_header" |
//                                 "burst", "device_id", "connections", "after", "status"}
//   DELETE /__sim/live/faults     drops queued live relay faults
//   POST   /__sim/live/cut        {"device_id"}: its running live connections end at once
//                                 (answers {"cut": n})
// A request that arrives at /__sim/redirected followed a redirect, which no
// client may do: it is recorded as a violation.
#pragma once

#include "sim/live_relay.h"
#include "sim/router.h"
#include "sim/state.h"

#include <functional>

namespace vorlaine::sim {

Fault fault_from_json(const Json& spec);

void add_control_routes(Router& router, SimState& state, std::function<std::size_t()> connections);

// Throws std::invalid_argument for an unknown kind.
LiveFault live_fault_from_json(const Json& spec);

void add_live_control_routes(Router& router, LiveRelay& relay);

}  // namespace vorlaine::sim

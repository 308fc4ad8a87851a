// The relay tool's upstream side: one WebSocket connection per stream to the
// camera's live relay, feeding the stream's FanOut.
//
// The live URL is opened exactly as the streams file gives it, query
// included (the relay then reads its parameters from the address); the tool
// adds no request headers and sends no message of its own. A wss URL is
// verified against the system store plus the extra CA file. The query
// carries the player token and is never logged.
//
// Thread-safety: start_upstream may be called from any thread; each
// connection lives on a detached thread of its own and touches nothing
// shared but its FanOut (which is thread-safe).
#pragma once

#include "tools/relay_fanout.h"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace vorlaine::relay {

struct UpstreamSettings {
  std::shared_ptr<boost::asio::ssl::context> tls;  // verifies wss relays; may be null for ws only
  std::chrono::milliseconds open_limit{20000};     // each step of opening the connection
  std::chrono::milliseconds ping_every{20000};     // keeps the relay and any middle box from timing out
};

// The URL as it may appear in a log line: without its query and fragment,
// at most its first 120 characters.
std::string loggable_url(const std::string& url);

// Opens and runs the stream's connection on a detached thread: each media
// body received is published to `fanout`. Logs "[upstream] connected: ...",
// "[upstream] error: ..." and "[upstream] closed". The connection is made
// once; after it has ended or failed the stream gets no more data.
void start_upstream(const std::string& url, std::shared_ptr<FanOut> fanout, UpstreamSettings settings);

}  // namespace vorlaine::relay

// The relay tool's answers: GET /flv/<name> streams the named live stream as
// HTTP-FLV; every other path is 404 with a short hint.
//
// Thread-safety: the handler keeps no state of its own besides the stream map,
// which is fixed before the server starts; any number of requests may run at once.
#pragma once

#include "tools/relay_fanout.h"
#include "tools/relay_http.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorlaine::relay {

using StreamMap = std::map<std::string, std::shared_ptr<FanOut>>;

// %XX escapes become their bytes; anything else (raw UTF-8 included) stays as
// it is, and so does a "%" that does not start an escape. "+" is not a space in a path.
std::string percent_decode(std::string_view text);

// The stream name of a request target whose path is /flv/<name> (leading and
// trailing slashes ignored, query ignored), percent-decoded; nullopt for any
// other path.
std::optional<std::string> flv_stream_name(std::string_view target);

struct HandlerSettings {
  // An answer ends after this long without a chunk for its client.
  std::chrono::milliseconds idle_end{30000};
};

HttpHandler make_handler(std::shared_ptr<const StreamMap> streams, HandlerSettings settings = {});

}  // namespace vorlaine::relay

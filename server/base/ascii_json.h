// The JSON text the camera cloud expects in requests: compact (no spaces
// after "," and ":"), members in insertion order, every non-ASCII character
// as a \uXXXX escape with lower-case digits (a pair of escapes beyond U+FFFF),
// so 客厅 is written \u5ba2\u5385. No state; thread-safe.
#pragma once

#include "base/json.h"

#include <string>

namespace vorlaine {

std::string dump_ascii_compact(const Json& value);

}  // namespace vorlaine

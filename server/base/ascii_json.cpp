#include "base/ascii_json.h"

namespace vorlaine {

std::string dump_ascii_compact(const Json& value) {
  require_finite(value);
  // nlohmann writes \u escapes with lower-case digits and surrogate pairs.
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace vorlaine

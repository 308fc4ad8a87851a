#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace vorlaine {

double round_to(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // to_chars with a fixed precision rounds the exact binary value correctly
  // (ties to even), which is exactly Python's round(); reading the text back
  // gives the nearest double.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, digits);
  if (res.ec != std::errc()) return value;  // absurdly large: already whole
  double out = 0;
  std::from_chars(buf.data(), res.ptr, out);
  if (out == 0) out = 0.0 * (std::signbit(value) ? -1 : 1);
  return out;
}

void require_finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      if (!std::isfinite(value.get<double>())) throw std::domain_error("JSON value is not finite");
      break;
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : value) require_finite(item);
      break;
    default:
      break;
  }
}

std::string dump_compact(const Json& value) {
  require_finite(value);
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_file(const Json& value) {
  require_finite(value);
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vorlaine

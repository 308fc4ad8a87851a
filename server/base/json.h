// JSON conventions shared by every answer and file the service writes.
//
// Answers are compact UTF-8 with keys in insertion order; reals always carry a
// decimal point (1700.0) and whole numbers never do. Files use two-space
// indentation. NaN and infinities are never written: serialising one throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vorlaine {

using Json = nlohmann::ordered_json;

// Rounds to `digits` decimals the way Python's round() does: to the nearest
// value, an exact tie of the binary value going to the even digit.
// 42.1875 -> 42.19, 2.675 -> 2.67 (its binary value is below the tie), 0.125 -> 0.12.
double round_to(double value, int digits);

// Throws std::domain_error when the value holds a NaN or an infinity anywhere.
void require_finite(const Json& value);

// Compact form used for HTTP answers.
std::string dump_compact(const Json& value);

// Two-space indented form used for files (no trailing newline).
std::string dump_file(const Json& value);

}  // namespace vorlaine

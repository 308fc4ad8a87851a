// Declared query parameters and JSON bodies, checked before a handler runs.
// Every failure of one request is collected as a field error
// {type, loc, msg, input[, ctx]}, in declaration order.
#pragma once

#include "base/json.h"
#include "http/message.h"

#include <optional>
#include <string>
#include <vector>

namespace vorlaine::http {

enum class Kind { Text, Integer, Number, Boolean, List };

struct Field {
  std::string name;
  Kind kind = Kind::Text;
  bool required = false;
  Json fallback;                  // value used when absent (null: leave it out)
  bool null_is_absent = true;     // a JSON null counts as not given
  Json gt, ge, le;                // bounds (null: none)

  Field(std::string n, Kind k) : name(std::move(n)), kind(k) {}
  Field& require() { required = true; return *this; }
  Field& or_else(Json v) { fallback = std::move(v); return *this; }
  Field& null_refused() { null_is_absent = false; return *this; }
  Field& greater_than(Json v) { gt = std::move(v); return *this; }
  Field& at_least(Json v) { ge = std::move(v); return *this; }
  Field& at_most(Json v) { le = std::move(v); return *this; }
};

struct BodySchema {
  std::vector<Field> fields;
};

// Checks the query against `fields`; fills `out` with the accepted values and
// appends one field error per failure to `errors`.
void validate_query(const Request& req, const std::vector<Field>& fields, Json& out, Json& errors);

// Reads the body as JSON when the content type allows it and checks it.
void validate_body(const Request& req, const BodySchema& schema, Json& out, Json& errors);

// Checks one value against a field; returns the converted value or appends an
// error with location {where, field.name}. Exposed for tests.
std::optional<Json> check_value(const Field& field, const Json& value, const char* where, Json& errors);

}  // namespace vorlaine::http

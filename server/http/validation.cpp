/*
 * Converts raw query strings and JSON body members into typed values for declared fields,
 * collecting one error object per rejected field. validate_query and validate_body find each field
 * and apply the absence rules: required gives a missing error, otherwise a non-null fallback is
 * inserted. Present values go to check_value, which converts them by Kind and then tests the
 * numeric bounds. Accepted values are written to `out` under the field name.
 */
#include "http/validation.h"

#include "base/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorlaine::http {
namespace {

// `ctx` is added only when not null, as for bound and decode errors.
Json field_error(const std::string& type, Json loc, const std::string& msg, const Json& input, Json ctx = nullptr) {
  Json e = Json::object();
  e["type"] = type;
  e["loc"] = std::move(loc);
  e["msg"] = msg;
  e["input"] = input;
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

// The whole trimmed text must be consumed and finite: " 2.5 " gives 2.5, while "2.5x", an
// overflowing "1e400", "inf" and "nan" are refused.
std::optional<double> text_to_number(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// One leading '+' is removed because from_chars accepts only '-': "+42" gives 42, while "4.0"
// stops at the dot and is refused, as are values beyond long long.
std::optional<long long> text_to_integer(const std::string& text) {
  std::string t = trim(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  long long v = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

double as_double(const Json& v) { return v.get<double>(); }

std::string bound_text(const Json& b) { return dump_compact(b); }

}  // namespace

// Stops at the first failed check, so each field adds at most one error. Text and List return a
// matching value unchanged; Integer and Number convert and fall through to the bounds.
std::optional<Json> check_value(const Field& f, const Json& value, const char* where, Json& errors) {
  Json loc = Json::array({where, f.name});
  Json out;
  switch (f.kind) {
    case Kind::Text:
      if (!value.is_string()) {
        errors.push_back(field_error("string_type", loc, "Input should be a valid string", value));
        return std::nullopt;
      }
      return value;
    case Kind::List:
      if (!value.is_array()) {
        errors.push_back(field_error("list_type", loc, "Input should be a valid list", value));
        return std::nullopt;
      }
      return value;
    case Kind::Boolean:
      if (value.is_boolean()) return value;
      // Integers 0 and 1 become false and true; 2 falls through to bool_type.
      if (value.is_number_integer() && (value == 0 || value == 1)) return Json(value == 1);
      if (value.is_string()) {
        // Trimmed and lower-cased first, so " Yes " is true and "maybe" gives bool_parsing.
        std::string t = trim(value.get<std::string>());
        for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (t == "true" || t == "1" || t == "yes" || t == "on" || t == "t" || t == "y") return Json(true);
        if (t == "false" || t == "0" || t == "no" || t == "off" || t == "f" || t == "n") return Json(false);
        errors.push_back(field_error("bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value));
        return std::nullopt;
      }
      errors.push_back(field_error("bool_type", loc, "Input should be a valid boolean", value));
      return std::nullopt;
    case Kind::Integer:
      if (value.is_number_integer()) {
        out = value;
      } else if (value.is_number_float()) {
        double d = value.get<double>();
        // Only whole floats up to 9e15 in magnitude pass, a range where each whole double converts
        // exactly: 3.0 becomes 3, while 2.5 or 1e16 report int_from_float.
        if (d != std::floor(d) || std::fabs(d) > 9.0e15) {
          errors.push_back(field_error("int_from_float", loc, "Input should be a valid integer, got a number with a fractional part", value));
          return std::nullopt;
        }
        out = static_cast<long long>(d);
      } else if (value.is_string()) {
        auto n = text_to_integer(value.get<std::string>());
        if (!n) {
          errors.push_back(field_error("int_parsing", loc, "Input should be a valid integer, unable to parse string as an integer", value));
          return std::nullopt;
        }
        out = *n;
      } else {
        errors.push_back(field_error("int_type", loc, "Input should be a valid integer", value));
        return std::nullopt;
      }
      break;
    case Kind::Number:
      if (value.is_number() && !value.is_boolean()) {
        out = value;
      } else if (value.is_string()) {
        auto n = text_to_number(value.get<std::string>());
        if (!n) {
          errors.push_back(field_error("float_parsing", loc, "Input should be a valid number, unable to parse string as a number", value));
          return std::nullopt;
        }
        out = *n;
      } else {
        errors.push_back(field_error("float_type", loc, "Input should be a valid number", value));
        return std::nullopt;
      }
      break;
  }
  // Bounds apply to the numeric kinds.
  double v = as_double(out);
  if (!f.gt.is_null() && !(v > as_double(f.gt))) {
    errors.push_back(field_error("greater_than", loc, "Input should be greater than " + bound_text(f.gt), value, Json{{"gt", f.gt}}));
    return std::nullopt;
  }
  if (!f.ge.is_null() && !(v >= as_double(f.ge))) {
    errors.push_back(field_error("greater_than_equal", loc, "Input should be greater than or equal to " + bound_text(f.ge), value, Json{{"ge", f.ge}}));
    return std::nullopt;
  }
  if (!f.le.is_null() && !(v <= as_double(f.le))) {
    errors.push_back(field_error("less_than_equal", loc, "Input should be less than or equal to " + bound_text(f.le), value, Json{{"le", f.le}}));
    return std::nullopt;
  }
  return out;
}

void validate_query(const Request& req, const std::vector<Field>& fields, Json& out, Json& errors) {
  for (const auto& f : fields) {
    const std::string* found = nullptr;
    for (const auto& [k, v] : req.query)
      if (k == f.name) found = &v;  // the last value counts
    if (!found) {
      if (f.required) errors.push_back(field_error("missing", Json::array({"query", f.name}), "Field required", nullptr));
      else if (!f.fallback.is_null()) out[f.name] = f.fallback;
      continue;
    }
    // Query values are strings, so Integer, Number and Boolean fields go through check_value's
    // text parsing.
    if (auto v = check_value(f, Json(*found), "query", errors)) out[f.name] = *v;
  }
}

namespace {
// A missing Content-Type counts as JSON; otherwise parameters after ';' are dropped and the rest
// lower-cased, so "Application/JSON; charset=utf-8" matches, as does "application/problem+json".
bool content_type_is_json(const Request& req) {
  if (!req.has_header("Content-Type")) return true;
  std::string type = req.header("Content-Type");
  type = type.substr(0, type.find(';'));
  type = trim(type);
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (type == "application/json") return true;
  auto slash = type.find('/');
  return slash != std::string::npos && type.size() >= 5 && type.ends_with("+json");
}
}  // namespace

void validate_body(const Request& req, const BodySchema& schema, Json& out, Json& errors) {
  // An empty body gives a single missing error at {"body"}, and no field is checked.
  if (req.body.empty()) {
    errors.push_back(field_error("missing", Json::array({"body"}), "Field required", nullptr));
    return;
  }
  Json body;
  if (!content_type_is_json(req)) {
    errors.push_back(field_error("model_attributes_type", Json::array({"body"}),
                                 "Input should be a valid dictionary or object to extract fields from", req.body));
    return;
  }
  try {
    body = Json::parse(req.body);
  } catch (const Json::exception& e) {
    // Besides syntax errors the parser throws out_of_range for a number too
    // large for a double (1e400); that is a decode error too, at no known position.
    auto* syntax = dynamic_cast<const Json::parse_error*>(&e);
    Json ctx = Json::object();
    ctx["error"] = e.what();
    // The parser's byte is shifted down by one, so byte 3 becomes position 2; other exceptions, or
    // a byte of 0, report position 0.
    long long pos = syntax && syntax->byte > 0 ? static_cast<long long>(syntax->byte) - 1 : 0;
    errors.push_back(field_error("json_invalid", Json::array({"body", pos}), "JSON decode error", Json::object(), ctx));
    return;
  }
  if (!body.is_object()) {
    errors.push_back(field_error("model_attributes_type", Json::array({"body"}),
                                 "Input should be a valid dictionary or object to extract fields from", body));
    return;
  }
  for (const auto& f : schema.fields) {
    auto it = body.find(f.name);
    bool absent = it == body.end() || (it->is_null() && f.null_is_absent);
    if (absent) {
      if (f.required) errors.push_back(field_error("missing", Json::array({"body", f.name}), "Field required", nullptr));
      else if (!f.fallback.is_null()) out[f.name] = f.fallback;
      continue;
    }
    if (it->is_null()) {
      // A null where null is not accepted: reported as the field's type error.
      check_value(f, *it, "body", errors);
      continue;
    }
    if (auto v = check_value(f, *it, "body", errors)) out[f.name] = *v;
  }
}

}  // namespace vorlaine::http

// Query and JSON body checks with the schemas of the app's routes. The first
// byte picks the schema and the Content-Type; the rest is the body, or the
// query as "name=value" pairs joined by "&".
#include "fuzz_check.h"
#include "http/validation.h"

using namespace vorlaine;
using namespace vorlaine::http;

namespace {

// As declared in server/app/routes_settings.cpp.
BodySchema settings_patch() {
  // No field here calls require(), so check_errors demands none of them in out; the bounds are
  // strict above 0 for bitrate_mbps, 0 to 90 for reserve_percent and whole numbers 1 to 120 for
  // segment_minutes.
  return {{
      Field("record_dir", Kind::Text),
      Field("bitrate_mbps", Kind::Number).greater_than(0),
      Field("storage_gb", Kind::Number).at_least(0),
      Field("reserve_percent", Kind::Number).at_least(0).at_most(90),
      Field("selected_device_ids", Kind::List),
      Field("record_all", Kind::Boolean),
      Field("auto_record", Kind::Boolean),
      Field("segment_minutes", Kind::Integer).at_least(1).at_most(120),
  }};
}

// Each field has an or_else fallback and null_refused, and none calls require(), so check_errors
// asks nothing of out for them.
BodySchema estimate() {
  return {{
      Field("storage_gb", Kind::Number).or_else(1700).null_refused(),
      Field("bitrate_mbps", Kind::Number).or_else(1.5).null_refused(),
      Field("camera_count", Kind::Integer).or_else(0).null_refused(),
      Field("reserve_percent", Kind::Number).or_else(10).null_refused(),
  }};
}

// As declared in server/app/routes_playback.cpp.
std::vector<Field> playable_query() { return {Field("rel", Kind::Text).require(), Field("force", Kind::Integer).or_else(0)}; }
// Both fields call require(), so a validation that reports no error must put folder and date in
// out.
std::vector<Field> segments_query() { return {Field("folder", Kind::Text).require(), Field("date", Kind::Text).require()}; }

// An accepted value has the field's kind and keeps its bounds.
void check_accepted(const std::vector<Field>& fields, const Json& out) {
  // out starts as Json::object() in the target and must still be one after validation, errors or
  // not.
  FUZZ_CHECK(out.is_object());
  for (const auto& [name, value] : out.items()) {
    // Every key in out must match a declared field; with duplicate names the last match is the one
    // checked.
    const Field* field = nullptr;
    for (const auto& f : fields)
      if (f.name == name) field = &f;
    FUZZ_CHECK(field != nullptr);
    switch (field->kind) {
      case Kind::Text: FUZZ_CHECK(value.is_string()); break;
      case Kind::List: FUZZ_CHECK(value.is_array()); break;
      case Kind::Boolean: FUZZ_CHECK(value.is_boolean()); break;
      case Kind::Integer: FUZZ_CHECK(value.is_number_integer()); break;
      // Integers also pass as Number; the boolean test keeps true or false from passing.
      case Kind::Number: FUZZ_CHECK(value.is_number() && !value.is_boolean()); break;
    }
    // Bounds are compared as double for Integer and Number alike, and a bound left null is
    // skipped: reserve_percent 95 fails the at_most(90) check.
    if (value.is_number()) {
      const double v = value.get<double>();
      // gt is strict: a bitrate_mbps of 0 must never reach out, while 0.1 may.
      if (!field->gt.is_null()) FUZZ_CHECK(v > field->gt.get<double>());
      if (!field->ge.is_null()) FUZZ_CHECK(v >= field->ge.get<double>());
      if (!field->le.is_null()) FUZZ_CHECK(v <= field->le.get<double>());
    }
  }
}

void check_errors(const std::vector<Field>& fields, const Json& out, const Json& errors) {
  // Each error entry needs type, loc, msg and input, with a non-empty loc array.
  FUZZ_CHECK(errors.is_array());
  for (const auto& e : errors) {
    FUZZ_CHECK(e.is_object() && e.contains("type") && e.contains("loc") && e.contains("msg") && e.contains("input"));
    FUZZ_CHECK(e["loc"].is_array() && !e["loc"].empty());
  }
  // Required fields are demanded only when no error was reported; with errors, out may lack them.
  if (errors.empty())
    for (const auto& f : fields)
      if (f.required) FUZZ_CHECK(out.contains(f.name));
  // Both go out as a JSON answer: writing them must not fail.
  (void)dump_compact(out);
  (void)dump_compact(errors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // An empty input has no selector byte, so nothing runs.
  if (size == 0) return 0;
  // The low two bits pick the case (0 settings body, 1 estimate body, 2 playable query, 3 segments
  // query) and bits 2 to 4 the Content-Type: 0x09 gives case 1 with types[2], the problem+json
  // type.
  const unsigned char selector = data[0];
  std::string_view rest = fuzz::as_text(data + 1, size - 1);

  Request req;
  Json out = Json::object(), errors = Json::array();
  switch (selector & 3) {
    case 0:
    case 1: {
      // Entry 0 is nullptr, so no Content-Type header is added; the others vary case, parameters,
      // a trailing blank and bare suffixes.
      static const char* const types[] = {nullptr, "application/json", "application/problem+json; charset=utf-8",
                                          "text/plain", "APPLICATION/JSON ", "+json", "a/+json", ""};
      if (const char* type = types[(selector >> 2) & 7]) req.headers.emplace_back("Content-Type", type);
      req.body = std::string(rest);
      const BodySchema schema = (selector & 3) == 0 ? settings_patch() : estimate();
      validate_body(req, schema, out, errors);
      check_accepted(schema.fields, out);
      check_errors(schema.fields, out, errors);
      break;
    }
    default: {
      // take_until consumes rest up to each '&'; the name is cut from pair at its first '=',
      // leaving the value in pair.
      while (!rest.empty()) {
        std::string_view pair = fuzz::take_until(rest, '&');
        std::string_view name = fuzz::take_until(pair, '=');
        req.query.emplace_back(std::string(name), std::string(pair));
      }
      const auto fields = (selector & 3) == 2 ? playable_query() : segments_query();
      validate_query(req, fields, out, errors);
      check_accepted(fields, out);
      check_errors(fields, out, errors);
      // The playable route reads "force" as a whole number.
      if (errors.empty() && out.contains("force")) (void)out["force"].get<long long>();
      break;
    }
  }
  return 0;
}

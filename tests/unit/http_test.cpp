/*
 * Exercises the HTTP layer without sockets: Range parsing through a parameter table, file answer
 * planning (status, headers, body pieces), cookie and date helpers, JSON body and query
 * validation, and Router dispatch. Helpers build Request objects directly and read headers back by
 * name, and the Routing fixture registers its routes in SetUp and sends each request through
 * router.handle.
 */
#include "http/cookies.h"
#include "http/file_answer.h"
#include "http/router.h"
#include "http/validation.h"

#include <gtest/gtest.h>

namespace vorlaine::http {
namespace {

// ---- Range header -------------------------------------------------------

struct RangeCase {
  const char* header;
  std::uint64_t size;
  std::vector<ByteRange> ranges;  // empty: see kind
  char kind;                      // 'r' ranges, 'm' malformed, 'u' unsatisfiable
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

// parse_range returns a variant: a sorted list of inclusive ranges, RangeMalformed or
// RangeUnsatisfiable. The kind letter chooses which must hold; ranges are compared only for 'r',
// and the header is printed on failure.
TEST_P(Ranges, Parse) {
  const auto& c = GetParam();
  auto parsed = parse_range(c.header, c.size);
  switch (c.kind) {
    case 'r':
      ASSERT_TRUE(std::holds_alternative<std::vector<ByteRange>>(parsed)) << c.header;
      EXPECT_EQ(std::get<std::vector<ByteRange>>(parsed), c.ranges) << c.header;
      break;
    case 'm':
      EXPECT_TRUE(std::holds_alternative<RangeMalformed>(parsed)) << c.header;
      break;
    case 'u':
      EXPECT_TRUE(std::holds_alternative<RangeUnsatisfiable>(parsed)) << c.header;
      break;
  }
}

// On a 100-byte file "-10" is 90-99, "-500" and "90-500" clamp to byte 99, out-of-order overlaps
// merge (20-29,0-9,5-12 becomes 0-12 and 20-29), touching ranges join (0-9,10-19 becomes 0-19),
// and unit case and spaces are read loosely. A start at or past the end, "-0", an empty file, or
// one such range in a list makes the header unsatisfiable; reversed, non-numeric or overflowing
// numbers are malformed.
INSTANTIATE_TEST_SUITE_P(
    Table, Ranges,
    ::testing::Values(RangeCase{"bytes=0-1", 100, {{0, 1}}, 'r'}, RangeCase{"bytes=10-", 100, {{10, 99}}, 'r'},
                      RangeCase{"bytes=-10", 100, {{90, 99}}, 'r'}, RangeCase{"bytes=-500", 100, {{0, 99}}, 'r'},
                      RangeCase{"bytes=90-500", 100, {{90, 99}}, 'r'}, RangeCase{"BYTES = 0-0", 100, {{0, 0}}, 'r'},
                      RangeCase{"bytes=0-9, 20-29", 100, {{0, 9}, {20, 29}}, 'r'},
                      RangeCase{"bytes=20-29,0-9,5-12", 100, {{0, 12}, {20, 29}}, 'r'},
                      RangeCase{"bytes=0-9,10-19", 100, {{0, 19}}, 'r'},
                      RangeCase{"bytes=100-", 100, {}, 'u'}, RangeCase{"bytes=100-200", 100, {}, 'u'},
                      RangeCase{"bytes=0-1,150-160", 100, {}, 'u'}, RangeCase{"bytes=-0", 100, {}, 'u'},
                      RangeCase{"bytes=0-0", 0, {}, 'u'}, RangeCase{"items=0-1", 100, {}, 'm'},
                      RangeCase{"bytes", 100, {}, 'm'}, RangeCase{"bytes=", 100, {}, 'm'},
                      RangeCase{"bytes=5-2", 100, {}, 'm'}, RangeCase{"bytes=a-b", 100, {}, 'm'},
                      RangeCase{"bytes=-", 100, {}, 'm'}, RangeCase{"bytes=1-2-3", 100, {}, 'm'},
                      RangeCase{"bytes=99999999999999999999-", 100, {}, 'm'}));

// ---- File answers --------------------------------------------------------

Request with_headers(Headers headers) {
  Request r;
  r.method = "GET";
  r.headers = std::move(headers);
  return r;
}

// Returns the first header with that exact name; "<absent>" lets a missing header fail an equality
// check with a readable value.
std::string header_of(const FilePlan& plan, const std::string& name) {
  for (const auto& [k, v] : plan.headers)
    if (k == name) return v;
  return "<absent>";
}

// 1000 bytes; the modification time is 1700000000 s scaled by 10^9, which the plan turns into the
// Last-Modified text expected below.
const FileFacts kFacts{1000, 1700000000LL * 1000000000};

// A plain GET gets 200 with the type taken from the .flv name, range support advertised, an ETag
// of 34 characters and one body piece spanning all 1000 bytes.
TEST(FilePlan, WholeFileCarriesValidators) {
  FilePlan plan = plan_file_answer(with_headers({}), kFacts, "000000.flv", {}, "B");
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(header_of(plan, "Content-Type"), "video/x-flv");
  EXPECT_EQ(header_of(plan, "Content-Length"), "1000");
  EXPECT_EQ(header_of(plan, "Accept-Ranges"), "bytes");
  EXPECT_EQ(header_of(plan, "Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(header_of(plan, "ETag"), entity_tag(kFacts));
  EXPECT_EQ(header_of(plan, "ETag").size(), 34u);
  ASSERT_EQ(plan.body.size(), 1u);
  EXPECT_EQ(plan.body[0].length, 1000u);
}

TEST(FilePlan, SingleRangeIs206WithContentRange) {
  FilePlan plan = plan_file_answer(with_headers({{"Range", "bytes=0-1"}}), kFacts, "a.flv", {}, "B");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(header_of(plan, "Content-Range"), "bytes 0-1/1000");
  EXPECT_EQ(header_of(plan, "Content-Length"), "2");
}

// The last argument becomes the multipart boundary. Body pieces are literal text (boundaries, part
// headers) or file spans, and Content-Length must equal literal sizes plus span lengths; the part
// type comes from the .txt name.
TEST(FilePlan, SeveralRangesAreMultipartWithExactLength) {
  FilePlan plan = plan_file_answer(with_headers({{"Range", "bytes=0-1,10-12"}}), kFacts, "a.txt", {}, "XYZ");
  EXPECT_EQ(plan.status, 206);
  EXPECT_EQ(header_of(plan, "Content-Type"), "multipart/byteranges; boundary=XYZ");
  std::uint64_t total = 0;
  std::string literal;
  for (const auto& p : plan.body) {
    total += p.literal.empty() ? p.length : p.literal.size();
    literal += p.literal;
  }
  EXPECT_EQ(std::to_string(total), header_of(plan, "Content-Length"));
  EXPECT_NE(literal.find("Content-Range: bytes 10-12/1000"), std::string::npos);
  EXPECT_NE(literal.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(literal.find("--XYZ--"), std::string::npos);
}

TEST(FilePlan, UnsatisfiableAndMalformedRanges) {
  FilePlan beyond = plan_file_answer(with_headers({{"Range", "bytes=1000-"}}), kFacts, "a.flv", {}, "B");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(header_of(beyond, "Content-Range"), "*/1000");
  FilePlan bad = plan_file_answer(with_headers({{"Range", "bytes=9-1"}}), kFacts, "a.flv", {}, "B");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(header_of(bad, "Content-Type"), "text/plain; charset=utf-8");
}

// If-Range keeps the 206 only when it equals the current ETag or the exact Last-Modified date; any
// other value serves the whole file with 200.
TEST(FilePlan, IfRangeMustMatchAValidator) {
  const std::string tag = entity_tag(kFacts);
  EXPECT_EQ(plan_file_answer(with_headers({{"Range", "bytes=0-1"}, {"If-Range", tag}}), kFacts, "a", {}, "B").status, 206);
  EXPECT_EQ(plan_file_answer(with_headers({{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}), kFacts,
                             "a", {}, "B").status, 206);
  EXPECT_EQ(plan_file_answer(with_headers({{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}), kFacts, "a", {}, "B").status,
            200);
}

// With not_modified set, a matching ETag gives 304 even when weak (W/) or inside a list, and
// If-Modified-Since equal to Last-Modified gives 304 but one second earlier gives 200; without the
// option a matching ETag still gets 200.
TEST(FilePlan, NotModifiedOnlyWhenAllowed) {
  const std::string tag = entity_tag(kFacts);
  FileOptions statics{.not_modified = true};
  EXPECT_EQ(plan_file_answer(with_headers({{"If-None-Match", tag}}), kFacts, "a", statics, "B").status, 304);
  EXPECT_EQ(plan_file_answer(with_headers({{"If-None-Match", "W/" + tag + ", \"x\""}}), kFacts, "a", statics, "B").status, 304);
  EXPECT_EQ(plan_file_answer(with_headers({{"If-None-Match", "\"x\""}}), kFacts, "a", statics, "B").status, 200);
  EXPECT_EQ(plan_file_answer(with_headers({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}}), kFacts, "a", statics, "B")
                .status, 304);
  EXPECT_EQ(plan_file_answer(with_headers({{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}), kFacts, "a", statics, "B")
                .status, 200);
  EXPECT_EQ(plan_file_answer(with_headers({{"If-None-Match", tag}}), kFacts, "a", {}, "B").status, 200);
}

TEST(FilePlan, ContentDispositionQuotedOrEncoded) {
  // A plain ASCII name is quoted; a name with other characters is sent as percent-encoded UTF-8 in
  // the filename* form, a space becoming %20.
  EXPECT_EQ(content_disposition("120000.flv"), "attachment; filename=\"120000.flv\"");
  EXPECT_EQ(content_disposition("客厅 120000.mp4"),
            "attachment; filename*=utf-8''%E5%AE%A2%E5%8E%85%20120000.mp4");
}

// ---- Cookies and dates ----------------------------------------------------

TEST(Cookies, FindAndBuild) {
  // The value is trimmed and unquoted, and the name must match whole: xvaro_web is not varo_web,
  // so that lookup gives an empty result.
  EXPECT_EQ(find_cookie("a=1; varo_web=abc ; b=2", "varo_web"), "abc");
  EXPECT_EQ(find_cookie("varo_web=\"q\"", "varo_web"), "q");
  EXPECT_FALSE(find_cookie("xvaro_web=1; junk", "varo_web"));
  EXPECT_EQ(set_session_cookie("varo_web", "s1"), "varo_web=s1; HttpOnly; Path=/; SameSite=lax");
  // 1700000000 s is the instant of kFacts, so the expires text matches the Last-Modified text
  // above, and parsing that text gives the time back.
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(delete_cookie("varo_web", when),
            "varo_web=\"\"; expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=0; Path=/; SameSite=lax");
  EXPECT_EQ(parse_http_date("Tue, 14 Nov 2023 22:13:20 GMT"), when);
  EXPECT_FALSE(parse_http_date("yesterday"));
}

// ---- Validation -----------------------------------------------------------

Request json_body(std::string body, std::string type = "application/json") {
  Request r;
  r.method = "POST";
  r.body = std::move(body);
  if (!type.empty()) r.headers.emplace_back("Content-Type", type);
  return r;
}

// Bounds used below: bitrate_mbps above 0, reserve_percent 0 to 90, segment_minutes a whole number
// 1 to 120.
BodySchema patch_schema() {
  return {{Field("bitrate_mbps", Kind::Number).greater_than(0), Field("reserve_percent", Kind::Number).at_least(0).at_most(90),
           Field("segment_minutes", Kind::Integer).at_least(1).at_most(120), Field("record_all", Kind::Boolean),
           Field("selected_device_ids", Kind::List), Field("record_dir", Kind::Text)}};
}

// Errors come in schema field order, not body order: bitrate_mbps is reported before
// segment_minutes although it appears later in the body. A null reserve_percent adds neither error
// nor output, and a number for a Text field is an error.
TEST(Validation, ReportsEveryFailureTogetherInOrder) {
  Json out = Json::object(), errors = Json::array();
  validate_body(json_body(R"({"segment_minutes": 0, "bitrate_mbps": "fast", "reserve_percent": null, "record_dir": 5})"),
                patch_schema(), out, errors);
  ASSERT_EQ(errors.size(), 3u) << errors.dump();
  EXPECT_EQ(errors[0]["loc"], Json::parse(R"(["body","bitrate_mbps"])"));
  EXPECT_EQ(errors[0]["type"], "float_parsing");
  EXPECT_EQ(errors[1]["loc"], Json::parse(R"(["body","segment_minutes"])"));
  EXPECT_EQ(errors[1]["type"], "greater_than_equal");
  EXPECT_EQ(errors[1]["ctx"], Json::parse(R"({"ge":1})"));
  EXPECT_EQ(errors[1]["input"], 0);
  EXPECT_EQ(errors[2]["loc"], Json::parse(R"(["body","record_dir"])"));
  EXPECT_FALSE(out.contains("reserve_percent"));  // null counts as absent
}

// Each body triggers at most one error. Integers accept 2.0 and "12" but not 2.5 or true; numbers
// accept numeric strings; booleans accept 1; list items are not checked; unknown keys are ignored.
TEST(Validation, KindsAndBounds) {
  struct Case {
    const char* body;
    const char* type;  // "" = valid
  };
  for (const auto& c : std::vector<Case>{
           {R"({"segment_minutes": 2.0})", ""},
           {R"({"segment_minutes": 2.5})", "int_from_float"},
           {R"({"segment_minutes": "12"})", ""},
           {R"({"segment_minutes": true})", "int_type"},
           {R"({"segment_minutes": 121})", "less_than_equal"},
           {R"({"bitrate_mbps": 0})", "greater_than"},
           {R"({"bitrate_mbps": "1.5"})", ""},
           {R"({"bitrate_mbps": [1]})", "float_type"},
           {R"({"reserve_percent": 95})", "less_than_equal"},
           {R"({"record_all": "maybe"})", "bool_parsing"},
           {R"({"record_all": 1})", ""},
           {R"({"selected_device_ids": "abc"})", "list_type"},
           {R"({"selected_device_ids": [1, null, "x"]})", ""},
           {R"({"unknown": 1})", ""},
       }) {
    Json out = Json::object(), errors = Json::array();
    validate_body(json_body(c.body), patch_schema(), out, errors);
    if (!*c.type) {
      EXPECT_TRUE(errors.empty()) << c.body << " " << errors.dump();
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.body;
      EXPECT_EQ(errors[0]["type"], c.type) << c.body;
    }
  }
}

// An empty body is missing, cut-off JSON is json_invalid at offset 6 where the text ends, and a
// non-object or a text/plain body fails the model type; the second loop shows no type, a charset
// parameter and a +json type all read as JSON.
TEST(Validation, BodyShapes) {
  struct Case {
    std::string body, type;
    const char* error_type;
    Json loc;
  };
  for (const auto& c : std::vector<Case>{
           {"", "application/json", "missing", Json::array({"body"})},
           {"{\"a\": ", "application/json", "json_invalid", Json::array({"body", 6})},
           {"[1]", "application/json", "model_attributes_type", Json::array({"body"})},
           {"{}", "text/plain", "model_attributes_type", Json::array({"body"})},
       }) {
    Json out = Json::object(), errors = Json::array();
    validate_body(json_body(c.body, c.type), patch_schema(), out, errors);
    ASSERT_EQ(errors.size(), 1u) << c.body;
    EXPECT_EQ(errors[0]["type"], c.error_type) << c.body;
    EXPECT_EQ(errors[0]["loc"], c.loc) << c.body;
  }
  for (const char* type : {"", "application/json; charset=utf-8", "application/merge-patch+json"}) {
    Json out = Json::object(), errors = Json::array();
    validate_body(json_body("{}", type), patch_schema(), out, errors);
    EXPECT_TRUE(errors.empty()) << type;
  }
}

// or_else fills absent fields; null_refused makes an explicit null an error, so storage_gb null
// and camera_count 2.5 give two errors. errors is not cleared between calls, which works because
// the first call adds none.
TEST(Validation, NullRefusedFieldsAndDefaults) {
  BodySchema estimate{{Field("storage_gb", Kind::Number).or_else(1700).null_refused(),
                       Field("camera_count", Kind::Integer).or_else(0).null_refused()}};
  Json out = Json::object(), errors = Json::array();
  validate_body(json_body("{}"), estimate, out, errors);
  EXPECT_EQ(out, Json::parse(R"({"storage_gb":1700,"camera_count":0})"));
  out = Json::object();
  validate_body(json_body(R"({"storage_gb": null, "camera_count": 2.5})"), estimate, out, errors);
  EXPECT_EQ(errors.size(), 2u);
}

// Repeated query keys keep the last value, and an empty string still counts as present for
// require(); force falls back to 0. The errors array carries over, starting empty for the second
// call.
TEST(Validation, QueryParametersLastValueWinsAndEmptyIsPresent) {
  std::vector<Field> fields{Field("folder", Kind::Text).require(), Field("force", Kind::Integer).or_else(0)};
  Request r;
  r.query = {{"folder", "a"}, {"folder", ""}};
  Json out = Json::object(), errors = Json::array();
  validate_query(r, fields, out, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(out, Json::parse(R"({"folder":"","force":0})"));
  r.query = {{"force", "x"}};
  out = Json::object();
  validate_query(r, fields, out, errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], Json::parse(R"({"type":"missing","loc":["query","folder"],"msg":"Field required","input":null})"));
  EXPECT_EQ(errors[1]["type"], "int_parsing");
}

// ---- Routing ---------------------------------------------------------------

class Routing : public ::testing::Test {
 protected:
  // Session routes refuse every request until set_session_check installs a predicate; {device_id}
  // matches one path segment, while {path:path} may span slashes.
  void SetUp() override {
    router.add({.methods = {"GET"}, .pattern = "/settings", .handler = [](Request&) { return Response::text(200, "page"); }});
    router.add({.methods = {"GET"},
                .pattern = "/api/playback/dates",
                .access = Access::Session,
                .query = {Field("folder", Kind::Text).require()},
                .handler = [](Request& r) { return Response::json(r.params); }});
    router.add({.methods = {"PUT"},
                .pattern = "/api/settings",
                .access = Access::Session,
                .body = BodySchema{{Field("segment_minutes", Kind::Integer).at_least(1)}},
                .handler = [](Request& r) { return Response::json(r.json); }});
    router.add({.methods = {"GET"},
                .pattern = "/api/devices/{device_id}/play",
                .access = Access::Session,
                .handler = [](Request& r) { return Response::text(200, r.path_params["device_id"]); }});
    router.add({.methods = {"GET"}, .pattern = "/boom", .handler = [](Request&) -> Response { throw std::runtime_error("x"); }});
    router.add({.methods = {"GET"}, .pattern = "/refuse", .handler = [](Request&) -> Response {
                  throw HttpError(404, "二维码不存在");
                }});
    router.add({.methods = {"GET", "HEAD"},
                .pattern = "/static/{path:path}",
                .handler = [](Request& r) { return Response::text(200, r.path_params["path"]); }});
  }

  // The query is kept raw for redirects and parsed as a single key=value pair, which is all these
  // cases send.
  Response call(const std::string& method, const std::string& path, std::string body = "", std::string query = "") {
    Request r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    r.body = std::move(body);
    if (!query.empty()) {
      auto eq = query.find('=');
      r.query = {{query.substr(0, eq), query.substr(eq + 1)}};
    }
    return router.handle(r);
  }

  static std::string header(const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "<absent>";
  }

  Router router;
};

// Unknown paths give a JSON 404; a trailing slash redirects with 307 keeping the query; a wrong
// method gives 405 with Allow "GET, HEAD", and HEAD works on a GET-only route. {path:path}
// captures a/b.css, and an empty {device_id} segment does not match.
TEST_F(Routing, NotFoundRedirectAndMethodNotAllowed) {
  auto missing = call("GET", "/api/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  auto slash = call("GET", "/settings/", "", "a=1");
  EXPECT_EQ(slash.status, 307);
  EXPECT_EQ(header(slash, "Location"), "/settings?a=1");
  auto wrong = call("POST", "/settings");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(header(wrong, "Allow"), "GET, HEAD");
  EXPECT_EQ(wrong.body, R"({"detail":"Method Not Allowed"})");
  EXPECT_EQ(call("HEAD", "/settings").status, 200);
  EXPECT_EQ(call("GET", "/static/a/b.css").body, "a/b.css");
  EXPECT_EQ(call("GET", "/api/devices//play").status, 404);
}

// The session check runs before validation, so an invalid body or missing query gets 401, not 422.
// Once the check passes, validation errors become 422 with the list under detail, and valid query
// data reaches the handler in r.params.
TEST_F(Routing, SessionRuleComesBeforeValidation) {
  auto r = call("PUT", "/api/settings", "not json");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"未登录，请扫码"})");
  EXPECT_EQ(call("GET", "/api/playback/dates").status, 401);
  router.set_session_check([](const Request&) { return true; });
  auto invalid = call("PUT", "/api/settings", R"({"segment_minutes": 0})");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(Json::parse(invalid.body)["detail"][0]["loc"], Json::parse(R"(["body","segment_minutes"])"));
  EXPECT_EQ(call("GET", "/api/playback/dates").status, 422);
  EXPECT_EQ(call("GET", "/api/playback/dates", "", "folder=x").body, R"({"folder":"x"})");
  EXPECT_EQ(call("GET", "/api/devices/abc/play").body, "abc");
}

// An HttpError keeps its status and message as JSON detail; any other exception becomes a
// plain-text 500 without its message.
TEST_F(Routing, HandlerErrorsAndUnexpectedFailures) {
  auto refused = call("GET", "/refuse");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"detail":"二维码不存在"})");
  auto boom = call("GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error");
  EXPECT_EQ(header(boom, "Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace vorlaine::http

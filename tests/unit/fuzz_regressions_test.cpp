// Inputs the fuzz targets (fuzz/) found faults with, kept small and literal.
#include "http/cookies.h"
#include "http/file_answer.h"
#include "http/validation.h"

#include <gtest/gtest.h>

namespace vorlaine {
namespace {

// A JSON number beyond a double made the parser throw out_of_range, which
// escaped the body check and became a 500 instead of a decode error.
TEST(FuzzRegressions, BodyNumberBeyondDoubleIsDecodeError) {
  http::Request req;
  req.body = R"({"segment_minutes": 18446744073709551615, "storage_gb": 1e400})";
  http::BodySchema schema{{http::Field("storage_gb", http::Kind::Number).at_least(0)}};
  Json out = Json::object(), errors = Json::array();
  ASSERT_NO_THROW(http::validate_body(req, schema, out, errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["type"], "json_invalid");
  EXPECT_EQ(errors[0]["loc"], Json::array({"body", 0}));
  EXPECT_TRUE(out.empty());
}

// Years the system clock cannot hold overflowed while converting; negative
// clock fields overflowed the seconds sum. Neither is a date.
TEST(FuzzRegressions, HttpDateOutsideTheClockIsNoDate) {
  EXPECT_FALSE(http::parse_http_date("Fri, 31 Dec 9999 23:59:60 GMT"));
  EXPECT_FALSE(http::parse_http_date("Sun, 01 Jan -2147483648 -1:-1:-1 GMT"));
  EXPECT_FALSE(http::parse_http_date("Sun, 01 Jan 2000 -2000000000:00:00 GMT"));
  EXPECT_TRUE(http::parse_http_date("Sat, 01 Jan 2000 00:00:00 GMT"));
}

// The same date as If-Modified-Since: the file is answered whole.
TEST(FuzzRegressions, FarIfModifiedSinceAnswersTheFile) {
  http::Request req;
  req.method = "GET";
  req.headers = {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:60 GMT"}};
  http::FileOptions options;
  options.not_modified = true;
  auto plan = http::plan_file_answer(req, {100, 1700000000LL * 1000000000}, "a.mp4", options, "B");
  EXPECT_EQ(plan.status, 200);
}

}  // namespace
}  // namespace vorlaine

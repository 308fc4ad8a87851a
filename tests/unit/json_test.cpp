/*
 * Checks round_to against a fixed table and the two JSON writers: the compact form keeps insertion
 * order, keeps whole doubles as reals and writes UTF-8 text unescaped, the file form indents by
 * two spaces with empty arrays inline, and both refuse NaN and infinity with std::domain_error.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorlaine {
namespace {

struct RoundCase {
  double value;
  int digits;
  double expected;
};

class RoundTo : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundTo, MatchesPythonRound) {
  const auto& c = GetParam();
  EXPECT_EQ(round_to(c.value, c.digits), c.expected) << c.value << " to " << c.digits;
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTo,
                         ::testing::Values(RoundCase{42.1875, 2, 42.19}, RoundCase{2.675, 2, 2.67},
                                           RoundCase{0.125, 2, 0.12}, RoundCase{0.375, 2, 0.38},
                                           RoundCase{2.5, 0, 2.0}, RoundCase{3.5, 0, 4.0}, RoundCase{-0.125, 2, -0.12},
                                           RoundCase{15.8203125, 2, 15.82}, RoundCase{96.7111, 2, 96.71},
                                           RoundCase{632.8125, 1, 632.8}, RoundCase{1265.625, 1, 1265.6},
                                           RoundCase{1e300, 2, 1e300}, RoundCase{0.0, 2, 0.0}));

TEST(JsonWriting, CompactKeepsOrderRealsAndRawUtf8) {
  Json v = Json::object();
  // 1700.0 must print as 1700.0 while the integer 10 prints as 10.
  v["z"] = 1700.0;
  v["a"] = 10;
  v["detail"] = "未登录，请扫码";
  v["list"] = Json::array({0.5, 2});
  EXPECT_EQ(dump_compact(v), "{\"z\":1700.0,\"a\":10,\"detail\":\"未登录，请扫码\",\"list\":[0.5,2]}");
}

TEST(JsonWriting, FileFormIsTwoSpaceIndentedWithEmptyListsInline) {
  Json v = Json::object();
  v["record_dir"] = "/录像";
  v["ids"] = Json::array();
  v["more"] = Json::array({"a", "b"});
  EXPECT_EQ(dump_file(v), "{\n  \"record_dir\": \"/录像\",\n  \"ids\": [],\n  \"more\": [\n    \"a\",\n    \"b\"\n  ]\n}");
}

TEST(JsonWriting, RefusesNanAndInfinity) {
  Json v = Json::object();
  v["x"] = Json::array({1.0, std::numeric_limits<double>::quiet_NaN()});
  EXPECT_THROW(dump_compact(v), std::domain_error);
  v["x"] = std::numeric_limits<double>::infinity();
  EXPECT_THROW(dump_file(v), std::domain_error);
}

}  // namespace
}  // namespace vorlaine

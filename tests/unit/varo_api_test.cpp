/*
 * Unit tests for the gateway client's request signing, session state and vendor configuration. A
 * fixed config with gateway address, key and secret lets the nonce, percent-encoding, canonical
 * query, string-to-sign, HMAC signature and header list be compared with exact values. The signed
 * set checked here is the one whose signature appears in the VSS-Sign header. Session tests cover
 * a fresh random device id, restore with partial values and logout. The VendorConfigLoad fixture
 * clears the VARO_* environment variables and writes vendor.json into a per-process temporary
 * folder, so the precedence of environment over file and the handling of file errors can be
 * checked.
 */
#include "base/ascii_json.h"
#include "net/errors.h"
#include "varo_api.h"
#include "vendor_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace vorlaine {
namespace {

VendorConfig test_config() {
  VendorConfig c;
  c.gateway_base = "https://gw.example";
  c.app_key = "ABCDEF123456";
  c.app_secret = "0123456789abcdef";
  return c;
}

// Header names in order, with duplicates kept.
std::vector<std::string> names_of(const net::HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// Returns the first value under an exact, case-sensitive name; the absent marker makes a missing
// header fail a comparison visibly.
std::string header(const net::HeaderList& headers, const std::string& name) {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return "<absent>";
}

struct NonceCase {
  std::uint32_t random;
  const char* nonce;
};

// nonce_from keeps at most the first six decimal digits of the draw, multiplies by 36^4 = 1679616
// in 32-bit arithmetic and prints the result in base 36. Worked: 123456 × 1679616 = 207358672896,
// whose low 32 bits are 1200242688, written as juld6o.
TEST(GatewayNonce, FirstSixDigitsTimes36PowFourInBase36) {
  const NonceCase cases[] = {
      {1234567890u, "juld6o"},    // the worked example: 123456 * 1679616, low 32 bits
      {0u, "0"},                  // zero has one digit
      {12345u, "1msjs3k"},        // fewer than six digits: used whole
      {4294967295u, "1wa6u4g"},   // the largest draw
      {999999u, "4nyjnk"},
  };
  for (const auto& c : cases) EXPECT_EQ(VAROClient::nonce_from(c.random), c.nonce) << c.random;
}

TEST(GatewayNonce, RandomNoncesAreShortBase36WithoutLeadingZeros) {
  // A 32-bit value needs at most seven base-36 digits, and only zero itself may start with 0.
  const std::regex form("0|[1-9a-z][0-9a-z]{0,6}");
  for (int i = 0; i < 200; ++i) {
    std::string nonce = VAROClient::make_nonce();
    EXPECT_TRUE(std::regex_match(nonce, form)) << nonce;
  }
}

// Letters, digits and -_.!~'() pass through; everything else, including * and each UTF-8 byte of
// é, becomes %XX in upper-case hex.
TEST(GatewaySigning, PercentEncoding) {
  const std::pair<const char*, const char*> cases[] = {
      {"a b*c/é", "a%20b%2Ac%2F%C3%A9"},
      {"abc!~'()-_.", "abc!~'()-_."},
      {"x+y=z&", "x%2By%3Dz%26"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(VAROClient::encode_special(in), out) << in;
}

// canonicalize sorts the pairs by name and joins encoded name=value with &. string_to_sign
// upper-cases the method and encodes '/' and the canonical string once more, so the space ends up
// as %2520.
TEST(GatewaySigning, CanonicalFormAndStringToSign) {
  ParamList example = {{"b", "2"}, {"a", "x y"}};
  EXPECT_EQ(VAROClient::canonicalize(example), "a=x%20y&b=2");
  EXPECT_EQ(VAROClient::string_to_sign("POST", example), "POST&%2F&a%3Dx%2520y%26b%3D2");
  EXPECT_EQ(VAROClient::string_to_sign("post", example), "POST&%2F&a%3Dx%2520y%26b%3D2");
  // Code point order: upper-case names come before lower-case ones.
  EXPECT_EQ(VAROClient::canonicalize({{"b", "1"}, {"B", "2"}, {"a", "3"}}), "B=2&a=3&b=1");
}

TEST(GatewaySigning, SignatureIsBase64HmacUnderSecretAndAmpersand) {
  VAROClient client(test_config());
  std::string sign = client.vss_sign("POST", {{"b", "2"}, {"a", "x y"}});
  EXPECT_EQ(sign, "UBxnMeGsu5A6X+Q5eRv8tv9Pn/IdLo+fZRnC0SZmIMc=");
  // A 44-character Base64 text with one pad character encodes 32 bytes.
  EXPECT_EQ(sign.size(), 44u);
}

// Without a token the list ends with VSS-Sign and then Content-Type. The signed set holds seven
// entries with the body as content, or six without a body.
TEST(GatewayHeaders, OrderAndSignedSetWithoutToken) {
  VAROClient client(test_config());
  const std::string body = R"({"a":1})";
  auto headers = client.vss_headers("POST", body, 1700000000123, "juld6o");
  EXPECT_EQ(names_of(headers),
            (std::vector<std::string>{"AppName", "DeviceId", "Version", "DeviceType", "Accept", "Referer", "Origin",
                                      "User-Agent", "VSS-App-Key", "VSS-Device-Id", "VSS-Device-Type", "VSS-Nonce",
                                      "VSS-Timestamp", "VSS-Tenant-Code", "VSS-Sign", "Content-Type"}));
  const std::string device_id = client.session().device_id;
  EXPECT_EQ(header(headers, "DeviceId"), device_id);
  EXPECT_EQ(header(headers, "VSS-Device-Id"), device_id);
  EXPECT_EQ(header(headers, "Referer"), "https://gw.example/varo/login");
  EXPECT_EQ(header(headers, "Origin"), "https://gw.example");
  EXPECT_EQ(header(headers, "VSS-Timestamp"), "1700000000123");
  EXPECT_EQ(header(headers, "VSS-Nonce"), "juld6o");
  EXPECT_EQ(header(headers, "VSS-Tenant-Code"), "95667344");
  EXPECT_EQ(header(headers, "Accept"), "application/json, text/plain, */*");

  auto set = client.vss_signed_set(body, 1700000000123, "juld6o");
  EXPECT_EQ(set.size(), 7u);
  EXPECT_EQ(client.vss_signed_set(std::nullopt, 1700000000123, "juld6o").size(), 6u);
  EXPECT_EQ(header(headers, "VSS-Sign"), client.vss_sign("POST", set));
  EXPECT_EQ(header(set, "content"), body);
  EXPECT_EQ(header(set, "tenantCode"), "95667344");

  // With no body the Content-Type header is left out, so VSS-Sign is last.
  auto no_body = client.vss_headers("POST", std::nullopt, 1700000000123, "juld6o");
  EXPECT_EQ(names_of(no_body).back(), "VSS-Sign");
}

// A restored token inserts AuthorizationToken and VSS-Authorization-Token between VSS-Sign and
// Content-Type, and adds authorizationToken to the signed set, making eight entries.
TEST(GatewayHeaders, TokenAddsAuthorizationHeadersAndJoinsSignedSet) {
  VAROClient client(test_config());
  client.restore("13800000000", "gw-token");
  auto headers = client.vss_headers("POST", std::string("{}"), 1, "0");
  auto names = names_of(headers);
  std::vector<std::string> tail(names.end() - 4, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"VSS-Sign", "AuthorizationToken", "VSS-Authorization-Token", "Content-Type"}));
  EXPECT_EQ(header(headers, "AuthorizationToken"), "gw-token");
  auto set = client.vss_signed_set(std::string("{}"), 1, "0");
  EXPECT_EQ(set.size(), 8u);
  EXPECT_EQ(header(set, "authorizationToken"), "gw-token");
}

TEST(VendorJson, CompactWithLowerCaseEscapes) {
  Json body = Json::object();
  body["name"] = "客厅";
  body["e"] = "😀";
  body["q"] = "\"\\\n\x7f/";
  body["n"] = 95667344;
  EXPECT_EQ(dump_ascii_compact(body),
            R"({"name":"\u5ba2\u5385","e":"\ud83d\ude00","q":"\"\\\n\u007f/","n":95667344})");
}

// A fresh client gets a version-4 UUID as its device id. restore sets logged_in only when both
// phone and token are non-empty, and an empty device id keeps the current one. logout clears the
// session and draws a new device id.
TEST(GatewaySession, FreshRestoreAndLogout) {
  VAROClient client(test_config());
  Session s = client.session();
  EXPECT_TRUE(std::regex_match(s.device_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << s.device_id;
  EXPECT_FALSE(s.logged_in);

  struct RestoreCase {
    const char *phone, *token, *device_id;
    bool logged_in;
    bool device_kept;
  };
  const RestoreCase cases[] = {
      {"13800000000", "tok", "", true, true},
      {"", "tok", "", false, true},
      {"13800000000", "", "dev-1", false, false},
      {"13800000000", "tok", "dev-2", true, false},
  };
  for (const auto& c : cases) {
    std::string before = client.session().device_id;
    client.restore(c.phone, c.token, c.device_id);
    Session after = client.session();
    EXPECT_EQ(after.logged_in, c.logged_in) << c.phone << "/" << c.token;
    EXPECT_EQ(after.device_id, c.device_kept ? before : std::string(c.device_id));
    EXPECT_EQ(after.phone, c.phone);
  }
  std::string old_id = client.session().device_id;
  client.logout();
  Session fresh = client.session();
  EXPECT_NE(fresh.device_id, old_id);
  EXPECT_FALSE(fresh.logged_in);
  EXPECT_TRUE(fresh.phone.empty() && fresh.token.empty() && fresh.hjq_token.empty() && fresh.qr_url.empty());
}

// A session passed to the constructor is used as given instead of a fresh one.
TEST(GatewaySession, GivenSessionIsKept) {
  Session saved;
  saved.device_id = "dev-saved";
  saved.phone = "13800000000";
  VAROClient client(test_config(), saved);
  EXPECT_EQ(client.session().device_id, "dev-saved");
}

TEST(GatewayPoll, BeforeAnyQrAnswersNeedQrWithoutRequest) {
  // No gateway address at all: a request would fail with MissingSetting.
  VAROClient client(VendorConfig{});
  // With no QR created yet, the answer is just the need_qr status.
  Json record = client.poll_qr_login();
  EXPECT_EQ(dump_ascii_compact(record), R"({"status":"need_qr"})");
}

// The error surfaces at the call that needs the setting and names its environment variable. A
// client missing only the secret can still be constructed, and vss_sign then throws.
TEST(GatewaySettings, MissingSettingIsAClearErrorWhereUsed) {
  VAROClient client(VendorConfig{});
  try {
    client.create_qr_login();
    FAIL() << "no error";
  } catch (const MissingSetting& e) {
    EXPECT_NE(std::string(e.what()).find("VARO_GATEWAY_BASE"), std::string::npos) << e.what();
  }
  VendorConfig no_secret = test_config();
  no_secret.app_secret.clear();
  VAROClient unsigned_client(no_secret);
  EXPECT_THROW(unsigned_client.vss_sign("POST", {}), MissingSetting);
}

class VendorConfigLoad : public ::testing::Test {
 protected:
  // Every VARO_* variable is removed so the host environment cannot change results; the folder
  // name carries the process id.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vorlaine-vendor-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    for (const char* name : {"VARO_GATEWAY_BASE", "VARO_APP_KEY", "VARO_APP_SECRET", "VARO_WEBPLAYER_BASE",
                             "VARO_PRODUCT_KEY", "VARO_WEBPLAYER_SECRET", "VARO_CA_FILE", "VARO_FFMPEG"})
      ::unsetenv(name);
  }
  void TearDown() override {
    ::unsetenv("VARO_APP_KEY");
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& text) { std::ofstream(dir_ / "vendor.json") << text; }
  std::filesystem::path dir_;
};

// The environment overrides the file member by member, and other members still come from the file.
// A non-string app_secret counts as missing without marking the file as a problem.
TEST_F(VendorConfigLoad, EnvironmentFirstElseFile) {
  write(R"({"app_key":"from-file","gateway_base":"https://gw.file","ca_file":"/ca.pem","app_secret":7})");
  ::setenv("VARO_APP_KEY", "from-env", 1);
  VendorConfig c = VendorConfig::load(dir_);
  EXPECT_EQ(c.app_key, "from-env");
  EXPECT_EQ(c.gateway_base, "https://gw.file");
  EXPECT_EQ(c.ca_file, "/ca.pem");
  EXPECT_EQ(c.app_secret, "");  // not a text: treated as missing
  EXPECT_TRUE(c.file_problem.empty());
}

// A file that fails to parse is recorded in file_problem, and require adds the file name to the
// message of a missing setting.
TEST_F(VendorConfigLoad, UnreadableFileIsNamedInTheMissingSettingError) {
  write("{not json");
  VendorConfig c = VendorConfig::load(dir_);
  EXPECT_FALSE(c.file_problem.empty());
  try {
    c.require(c.product_key, "VARO_PRODUCT_KEY");
    FAIL() << "no error";
  } catch (const MissingSetting& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("VARO_PRODUCT_KEY"), std::string::npos);
    EXPECT_NE(text.find("vendor.json"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlaine

/*
 * Unit tests for the web player client: the JavaScript-style escape and unescape pair, the
 * reversible wrapping of request parameters, MD5 request signing under a salt, form encoding, and
 * assembly of the live-stream address from a device record and a relay record. The helpers
 * query_of and query_value split a built address so single query members can be checked without
 * comparing the whole text. Client-state tests check that a device list without a token is refused
 * before any request, and which product key and token a client reports.
 */
#include "base/utf16.h"
#include "net/errors.h"
#include "vendor_config.h"
#include "webplayer_api.h"

#include <gtest/gtest.h>

#include <regex>

namespace vorlaine {
namespace {

using WP = WebPlayerClient;

VendorConfig test_config() {
  VendorConfig c;
  c.webplayer_base = "https://wp.example";
  c.product_key = "1a2b3c4d-5e6";
  c.webplayer_secret = "some_lower_case_signing_salt";
  return c;
}

// The query of a live address as name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& address) {
  // Everything after the first '?' is split at each '&', and each pair at its first '='. A pair
  // without '=' yields the whole pair as both name and value, since npos + 1 wraps to 0.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query = address.substr(address.find('?') + 1);
  std::size_t start = 0;
  // The <= bound lets a trailing '&' produce a final empty pair.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    pairs.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return pairs;
}

// Returns the first value under the name; the marker makes an absent member differ from an empty
// one.
std::string query_value(const std::string& address, const std::string& name) {
  for (const auto& [n, v] : query_of(address))
    if (n == name) return v;
  return "<absent>";
}

// Letters, digits and @*_+-./ are kept; other ASCII becomes %XX in upper-case hex.
TEST(WebPlayerEscape, KeepsAsciiWordCharactersAndEscapesTheRest) {
  EXPECT_EQ(WP::js_escape("{a:1}"), "%7Ba%3A1%7D");
  EXPECT_EQ(WP::js_escape("Az09@*_+-./"), "Az09@*_+-./");
  EXPECT_EQ(WP::js_escape("\"\\ ,="), "%22%5C%20%2C%3D");
}

// js_unescape returns UTF-16. %uXXXX gives one unit, %XX gives the character with that code 0–255,
// a '%' without enough following characters is kept literally, and anything else is copied.
TEST(WebPlayerUnescape, RulesInOrder) {
  const std::pair<const char*, std::u16string> cases[] = {
      {"%u5BA2%u5385", u"客厅"},
      {"%uD83D%uDE00", u"\xD83D\xDE00"},
      {"%E9", u"\u00E9"},        // a character 0-255, not a UTF-8 byte
      {"%7Ba%3A1%7D", u"{a:1}"},
      {"50%", u"50%"},           // nothing after "%": itself
      {"%4", u"%4"},             // one character after "%": itself
      {"a%u00e9b", u"a\u00E9b"},  // lower-case digits too
      {"客", u"客"},              // plain characters stand for themselves
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WP::js_unescape(in), out) << in;
  EXPECT_EQ(WP::js_unescape("%u5BA2%u5385").size(), 2u);
  EXPECT_EQ(utf16_to_utf8(WP::js_unescape("%uD83D%uDE00")), "😀");
}

// Once a '%' has enough following characters they must form a valid escape; a bad digit throws for
// the whole input instead of being kept.
TEST(WebPlayerUnescape, NonHexadecimalEscapeFailsTheWhole) {
  for (const char* bad : {"%zz", "ab%G1", "%u12G4", "%u12"})  // "%u12": rule 2 reads "u1"
    EXPECT_THROW(WP::js_unescape(bad), std::invalid_argument) << bad;
}

TEST(WebPlayerWrapping, WorkedExampleBothWays) {
  EXPECT_EQ(WP::compile_param("abcde", 0.5), "MTUwMDAwMDY2RlYWI=");
  EXPECT_EQ(WP::decompile_param("MTUwMDAwMDY2RlYWI="), "abcde");
}

// With a random fraction, wrapping still round-trips for empty, odd and even inputs, and the
// result is never shorter than ten characters.
TEST(WebPlayerWrapping, InverseForEvenAndOddLengths) {
  for (const char* text : {"", "a", "ab", "abc", R"({"code":0,"data":{"token":"x y"}})", R"({"k":"\u5ba2"})"}) {
    std::string wrapped = WP::compile_param(text);
    EXPECT_EQ(wrapped.size() >= 10, true);
    EXPECT_EQ(WP::decompile_param(wrapped), text) << text;
  }
}

TEST(WebPlayerWrapping, RotationCountsUtf16Units) {
  // The vendor's own escape writes %uXXXX: 客厅 is two units, so "ab客厅"
  // (rotated) becomes "客厅ab" again.
  EXPECT_EQ(WP::decompile_param("NOISENOISEYWIldTVCQTIldTUzODU="), "客厅ab");
  // A surrogate pair is one character made of two units: [D83D DE00 y z]
  // rotates at two units.
  EXPECT_EQ(WP::decompile_param("NOISENOISEJXVEODNEJXVERTAweXo="), "yz😀");
}

// Truncated or altered wrapping, and plain JSON, are rejected with std::invalid_argument.
TEST(WebPlayerWrapping, BrokenWrappingFails) {
  for (const char* bad : {"MTUwMDAwMDY2RlYW", "MTUwMDAwMD" "JXp6", R"({"code":0,"msg":"ok"})"})
    EXPECT_THROW(WP::decompile_param(bad), std::invalid_argument) << bad;
}

// sign_with drops signature and null members but keeps the empty deviceId. It orders names by code
// point, so _timestamp comes first, then concatenates name=value without separators after the salt
// and hex-encodes the MD5.
TEST(WebPlayerSigning, SortedPairsWithoutSeparatorsUnderTheSalt) {
  Json params = Json::object();
  params["b"] = "2";
  params["extra"] = R"({"k":"v"})";
  params["_timestamp"] = 1700000000000;
  params["a"] = "x";
  params["signature"] = "ignored";
  params["n"] = nullptr;
  params["deviceId"] = "";
  // md5("salt_timestamp=1700000000000a=xb=2deviceId=extra={"k":"v"}")
  EXPECT_EQ(WP::sign_with("salt", params), "c38f350a91ce00a4bc87d547917023c3");
}

// The largest unsigned 64-bit id is printed exactly, digit for digit.
TEST(WebPlayerPlayUrl, NumbersBeyondSigned64BitsKeepTheirValue) {
  WebPlayerClient client(test_config(), "t");
  Json device = Json::parse(R"({"deviceId":18446744073709551615,"region":"relay.example",
      "iplist":[{"channelname":"720p","relayport":9000}]})");
  Json relay = Json::parse(R"({"relayhost":"10.0.0.2"})");
  EXPECT_NE(client.build_play_url(device, relay, 0.5, 1700000000000).find("&deviceId=18446744073709551615&"),
            std::string::npos);
}

// A space becomes '+', letters, digits and ~_.- stay, and everything else becomes %XX.
// setting_codes_text lists its codes with ', ' between them.
TEST(WebPlayerForm, FormEncoding) {
  EXPECT_EQ(WP::form_encode("a+b/c=d e~_.-"), "a%2Bb%2Fc%3Dd+e~_.-");
  EXPECT_EQ(WP::form_encode("1.2.3.4:8080"), "1.2.3.4%3A8080");
  EXPECT_EQ(WP::setting_codes_text(), "[501, 500, 2067, 1086, 2045]");
}

// The region is lower-cased, https becomes wss and the path from /cds on is dropped. The client id
// is WEBCLIENT_H5_, then the fraction times 10^16, then the request time. shareId and relayServer
// are form-encoded.
TEST(WebPlayerPlayUrl, FullAddressInOrder) {
  WebPlayerClient client(test_config(), "sd-token");
  Json device = Json::parse(R"({"deviceId":"xxxxS_00ab","region":"HTTPS://Relay.Example/cds/x",
      "iplist":[{"channelname":"1080p","relayport":9000}],"shareid":"share 1"})");
  Json relay = Json::parse(R"({"relayhost":"10.0.0.2"})");
  std::string address = client.build_play_url(device, relay, 0.5, 1700000000000);
  EXPECT_EQ(address,
            "wss://relay.example/h5player/live?requestTime=1700000000000&productKey=1a2b3c4d-5e6&deviceId=xxxxS_00ab"
            "&channelNo=&token=sd-token&hasAudio=true&region=&isPermanentStorage=false&channel=1080p&deviceName="
            "&clientId=WEBCLIENT_H5_50000000000000001700000000000&shareId=share+1&relayServer=10.0.0.2%3A9000"
            "&isSDCardPlayback=false&preConnect=false&releaseVersion=dev_version&isSupportWASM=1");
}

// http becomes ws, a region without a scheme gets wss with its port kept, and the address is cut
// at the last /cds. The channel is the first iplist entry's channelname, or 720p when it is absent
// or empty. relayServer needs both a host (privateip, else relayhost) and a port from the relay
// record or the iplist entry; otherwise it is empty. deviceid is used unless empty, then deviceId.
TEST(WebPlayerPlayUrl, HostChannelAndRelayServerCases) {
  WebPlayerClient client(test_config(), "t");
  struct Case {
    const char* device;
    const char* relay;
    const char* prefix;
    const char* channel;
    const char* relay_server;
  };
  const Case cases[] = {
      {R"({"deviceid":"d","region":"http://r.example/cds"})", "{}", "ws://r.example/h5player/live?", "720p", ""},
      {R"({"deviceid":"d","region":"r.example:8443"})", R"({"privateip":"1.2.3.4","relayport":"80"})",
       "wss://r.example:8443/h5player/live?", "720p", "1.2.3.4%3A80"},
      // no iplist: channel 720p and no fallback port
      {R"({"deviceid":"d","region":"https://r"})", R"({"privateip":"1.2.3.4"})", "wss://r/h5player/live?", "720p", ""},
      // no relay host at all
      {R"({"deviceid":"d","region":"https://r","iplist":[{"relayport":1}]})", R"({"relayport":2})",
       "wss://r/h5player/live?", "720p", ""},
      // empty privateip: relayhost is read; an empty channel name falls back
      {R"({"deviceid":"","deviceId":"d","region":"https://r","iplist":[{"channelname":"","relayport":7}]})",
       R"({"privateip":"","relayhost":"h"})", "wss://r/h5player/live?", "720p", "h%3A7"},
      {R"({"deviceid":"d","region":"wss://direct/CDS/a/cds/b"})", "{}", "wss://direct/cds/a/h5player/live?", "720p", ""},
  };
  for (const auto& c : cases) {
    std::string address = client.build_play_url(Json::parse(c.device), Json::parse(c.relay));
    EXPECT_TRUE(address.starts_with(c.prefix)) << address;
    EXPECT_EQ(query_value(address, "channel"), c.channel) << c.device;
    EXPECT_EQ(query_value(address, "relayServer"), c.relay_server) << c.device;
    EXPECT_EQ(query_value(address, "deviceId"), "d");
    EXPECT_EQ(query_value(address, "channelNo"), "");
    EXPECT_EQ(query_value(address, "preConnect"), "false");
    EXPECT_EQ(query_of(address).size(), 17u);
    // A zero fraction gives a single 0 before the 13-digit time; otherwise there are up to sixteen
    // digits without a leading zero.
    EXPECT_TRUE(std::regex_match(query_value(address, "clientId"), std::regex("WEBCLIENT_H5_[1-9][0-9]{0,15}[0-9]{13}|WEBCLIENT_H5_0[0-9]{13}")))
        << query_value(address, "clientId");
  }
}

// Without a token, device_list throws net::Refusal with its fixed message before any request is
// built.
TEST(WebPlayerClientState, DeviceListWithoutTokenIsRefusedWithoutRequest) {
  VendorConfig no_address = test_config();
  no_address.webplayer_base.clear();  // a request would fail with MissingSetting instead
  WebPlayerClient client(no_address);
  try {
    client.device_list();
    FAIL() << "no error";
  } catch (const net::Refusal& e) {
    EXPECT_STREQ(e.what(), "未登录 WebPlayer");
  }
}

// A product key passed as the third constructor argument overrides the configured one, and the
// second argument is reported as sd_token.
TEST(WebPlayerClientState, ProductKeyGivenOrConfigured) {
  EXPECT_EQ(WebPlayerClient(test_config()).product_key(), "1a2b3c4d-5e6");
  EXPECT_EQ(WebPlayerClient(test_config(), "", "other").product_key(), "other");
  EXPECT_EQ(WebPlayerClient(test_config(), "saved").sd_token(), "saved");
}

}  // namespace
}  // namespace vorlaine

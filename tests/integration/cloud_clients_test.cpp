// Both camera-cloud clients against the simulator, over real TLS on loopback.
#include "base/ascii_json.h"
#include "net/errors.h"
#include "net/https_client.h"
#include "sim/control.h"
#include "varo_api.h"
#include "support/sim_process.h"
#include "support/vendor_sim_runner.h"
#include "webplayer_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using testing::VendorSimRunner;

// These are the vendor endpoints the tests attach faults to; fault() sets one of them as the
// spec's path.
constexpr const char* kQueryPath = "/vss/biz/gateway/auth/login/queryLgToken";
constexpr const char* kAuthPath = "/vss/biz/gateway/auth/login/authByLgToken";
constexpr const char* kThirdLoginPath = "/h5player/api/open/cloud/thirdLogin";
constexpr const char* kDeviceListPath = "/h5player/api/open/esd/deviceList";
constexpr const char* kRelayPath = "/h5player/api/open/lookup/getRelayIp";

std::string query_value(const std::string& address, const std::string& name) {
  std::string key = "&" + name + "=";
  std::string query = "&" + address.substr(address.find('?') + 1);
  auto at = query.find(key);
  if (at == std::string::npos) return "<absent>";
  auto start = at + key.size();
  return query.substr(start, query.find('&', start) - start);
}

class CloudClients : public ::testing::Test {
 protected:
  // Runs after every test body, so each test also checks that the simulator logged no rule
  // violations; a test that breaks rules on purpose must clear them first.
  void TearDown() override {
    // Every request the clients sent followed the vendor's rules.
    EXPECT_EQ(runner_.sim().state().violations(), Json::array());
  }

  sim::SimState& sim() { return runner_.sim().state(); }

  // The spec's kind and its other fields go through fault_from_json unchanged; only the path is
  // added.
  void fault(const std::string& path, Json spec) {
    spec["path"] = path;
    sim().add_fault(sim::fault_from_json(spec));
  }

  // A gateway client logged in through the QR flow, and a player client
  // logged in with its token.
  std::pair<std::unique_ptr<VAROClient>, std::unique_ptr<WebPlayerClient>> logged_in_clients() {
    auto gateway = std::make_unique<VAROClient>(runner_.client_config());
    gateway->create_qr_login();
    // The code is confirmed between create and poll, so the single poll that follows already
    // returns the token.
    sim().confirm_qr("", "");
    Json ok = gateway->poll_qr_login();
    auto player = std::make_unique<WebPlayerClient>(runner_.client_config());
    // The player logs in with the phone and gateway token from that poll and with the gateway's
    // device id.
    player->third_login(ok["phone"], ok["token"], gateway->session().device_id);
    return {std::move(gateway), std::move(player)};
  }

  // The body of a queryLgToken request for this client's device, for sending directly through
  // vss_request.
  Json query_body(const VAROClient& client) {
    return Json{{"clientId", "VARO-WEB"}, {"packageName", "com.cmcc.varo.web"}, {"deviceUuid", client.session().device_id}};
  }

  VendorSimRunner runner_;
};

TEST_F(CloudClients, QrLoginThenPlayerLoginDevicesRelaysAndLiveAddresses) {
  VAROClient gateway(runner_.client_config());
  Json qr = gateway.create_qr_login();
  Session pending = gateway.session();
  EXPECT_EQ(qr["device_id"], pending.device_id);
  EXPECT_EQ(qr["expire_hint_sec"], 200);
  // The login token taken from the QR address is 32 characters long.
  EXPECT_EQ(qr["hjq_token"].get<std::string>().size(), 32u);
  EXPECT_EQ(pending.hjq_token, qr["hjq_token"]);
  EXPECT_EQ(pending.qr_url, qr["qr_url"]);
  // The QR address points at the simulator itself.
  EXPECT_TRUE(pending.qr_url.starts_with(runner_.sim().base_url()));

  // Not scanned yet: the gateway's accepted code without data.
  EXPECT_EQ(dump_compact(gateway.poll_qr_login()), R"({"status":"waiting"})");
  // Confirms with a chosen phone number, which the next poll must return.
  ASSERT_TRUE(sim().confirm_qr(qr["hjq_token"], "13912345678"));
  Json ok = gateway.poll_qr_login();
  ASSERT_EQ(ok["status"], "ok") << ok;
  EXPECT_EQ(ok["phone"], "13912345678");
  Session in = gateway.session();
  EXPECT_TRUE(in.logged_in);
  EXPECT_EQ(in.token, ok["token"]);
  EXPECT_EQ(in.hjq_token, pending.hjq_token);
  // A poll after the login carries the authorization headers, still valid.
  EXPECT_EQ(gateway.poll_qr_login()["status"], "ok");

  WebPlayerClient player(runner_.client_config());
  std::string sd = player.third_login(in.phone, in.token, in.device_id);
  EXPECT_TRUE(sd.starts_with("sd-"));
  EXPECT_EQ(player.sd_token(), sd);

  // Several lists: the simulator answers wrapped and, every third time, plain.
  Json devices;
  // Only the result of the third call is kept and checked.
  for (int i = 0; i < 3; ++i) devices = player.device_list();
  ASSERT_EQ(devices.size(), 2u);
  // Names with markup and quotes come back verbatim, not escaped.
  EXPECT_EQ(devices[0]["devicename"], "客厅 <b>&\"'");
  EXPECT_EQ(devices[1]["devicetitle"], "门口 <script>alert(1)</script>");
  EXPECT_FALSE(devices[1].contains("iplist"));

  const std::string port = std::to_string(runner_.sim().port());
  Json relay = player.get_relay(devices[0]["deviceid"]);
  EXPECT_EQ(relay["privateip"], "127.0.0.1");
  std::string live = player.build_play_url(devices[0], relay);
  EXPECT_TRUE(live.starts_with("wss://127.0.0.1:" + port + "/h5player/live?")) << live;
  // The relay address is percent-encoded in the query, so its ':' becomes %3A.
  EXPECT_EQ(query_value(live, "relayServer"), "127.0.0.1%3A" + port);
  EXPECT_EQ(query_value(live, "token"), sd);

  // The record with only "deviceId", no "iplist" and a relay without a port.
  Json door_relay = player.get_relay(devices[1]["deviceId"]);
  EXPECT_EQ(door_relay, (Json{{"relayhost", "127.0.0.1"}}));
  std::string door = player.build_play_url(devices[1], door_relay);
  EXPECT_TRUE(door.starts_with("wss://127.0.0.1:" + port + "/h5player/live?")) << door;
  // The play address takes the device id from the record's "deviceId" field.
  EXPECT_EQ(query_value(door, "deviceId"), "xxxxS_00ff00ff00ff");
  EXPECT_EQ(query_value(door, "channel"), "720p");
  // A relay without a port gives an empty relayServer value rather than an absent one.
  EXPECT_EQ(query_value(door, "relayServer"), "");

  // Each client kept one connection open for all its calls.
  EXPECT_EQ(runner_.sim().connections(), 2u);
}

TEST_F(CloudClients, QrCodeExpiresOrIsConfirmedAutomatically) {
  VAROClient gateway(runner_.client_config());
  gateway.create_qr_login();
  ASSERT_TRUE(sim().expire_qr(""));
  Json expired = gateway.poll_qr_login();
  EXPECT_EQ(expired["status"], "expired");
  EXPECT_NE(expired["message"].get<std::string>().find("失效"), std::string::npos);
  EXPECT_FALSE(gateway.session().logged_in);

  // Starting over gives a new device id and a code the gateway confirms itself.
  std::string old_device = gateway.session().device_id;
  // Auto-confirm with no delay, so the very next poll succeeds.
  sim().set_qr_auto_confirm_ms(0);
  gateway.create_qr_login();
  EXPECT_NE(gateway.session().device_id, old_device);
  EXPECT_EQ(gateway.poll_qr_login()["status"], "ok");
}

TEST_F(CloudClients, CreateQrLoginEndsARestoredLogin) {
  VAROClient gateway(runner_.client_config());
  // A saved login is restored first; create_qr_login must drop it.
  gateway.restore("13800000000", "old-token", "old-device");
  // The request now carries no authorization headers (the simulator checks).
  gateway.create_qr_login();
  Session s = gateway.session();
  EXPECT_FALSE(s.logged_in);
  EXPECT_TRUE(s.token.empty() && s.phone.empty());
  EXPECT_NE(s.device_id, "old-device");
}

TEST_F(CloudClients, GatewayAcceptedCodesAndRefusalTexts) {
  VAROClient gateway(runner_.client_config());
  struct Accepted {
    const char* reply;
    const char* data;
  };
  // Each reply the gateway accepts, with the data vss_request returns: code 0 as a number or as
  // text returns its data, and the numeric codes 5209 and 5211 return null.
  const Accepted accepted[] = {
      {R"({"code":0,"data":{"x":1}})", R"({"x":1})"},
      {R"({"code":"0","data":"text"})", R"("text")"},
      {R"({"code":5209})", "null"},
      {R"({"code":5211,"msg":"已扫码"})", "null"},
  };
  for (const auto& c : accepted) {
    fault(kQueryPath, Json{{"kind", "reply"}, {"body", Json::parse(c.reply)}});
    EXPECT_EQ(dump_compact(gateway.vss_request("POST", kQueryPath, query_body(gateway))), c.data) << c.reply;
  }
  struct Refused {
    const char* reply;
    const char* text;
  };
  // The same codes as text are refused. The refusal text is msg, else message, else "VSS error"
  // followed by the code; an empty msg falls through to the next choice, and a missing code shows
  // as null.
  const Refused refused[] = {
      {R"({"code":"5209","msg":"等待"})", "等待"},
      {R"({"code":"5211"})", "VSS error 5211"},
      {R"({"code":1,"msg":"","message":"x"})", "x"},
      {R"({"code":1001,"msg":"","message":""})", "VSS error 1001"},
      {R"({"data":{}})", "VSS error null"},
  };
  for (const auto& c : refused) {
    fault(kQueryPath, Json{{"kind", "reply"}, {"body", Json::parse(c.reply)}});
    try {
      gateway.vss_request("POST", kQueryPath, query_body(gateway));
      // Reaching this line means the reply was accepted, which fails the case.
      ADD_FAILURE() << "accepted " << c.reply;
    } catch (const net::Refusal& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(CloudClients, LoginTokenIsTheFirstDecodedTokenParameterOfTheQrAddress) {
  VAROClient gateway(runner_.client_config());
  // The first token parameter is taken and decoded: %2B is '+', '+' is a space and %3D is '='. An
  // empty value, a name that only ends in "token", or no query at all each give an empty token.
  const std::pair<const char*, const char*> cases[] = {
      {"https://qr.example/l?a=1&token=a%2Bb+c%3D&token=second", "a+b c="},
      {"https://qr.example/l?token=&x=1", ""},
      {"https://qr.example/l?mytoken=1", ""},
      {"https://qr.example/l", ""},
  };
  for (const auto& [address, token] : cases) {
    // Each case replaces the queryLgToken reply with the address as its data.
    fault(kQueryPath, Json{{"kind", "reply"}, {"body", Json{{"code", 0}, {"data", address}}}});
    Json qr = gateway.create_qr_login();
    EXPECT_EQ(qr["hjq_token"], token) << address;
    EXPECT_EQ(qr["qr_url"], address);
    EXPECT_EQ(gateway.session().hjq_token, token);
  }
}

TEST_F(CloudClients, PollTurnsRefusalsIntoRecordsAndPassesTransportFailuresOn) {
  VAROClient gateway(runner_.client_config());
  gateway.create_qr_login();

  // A refused poll is reported as a waiting record with the vendor's message, not thrown.
  fault(kAuthPath, Json{{"kind", "reply"}, {"body", Json{{"code", 7}, {"msg", "请稍候"}}}});
  EXPECT_EQ(dump_compact(gateway.poll_qr_login()), R"({"status":"waiting","message":"请稍候"})");

  Session before = gateway.session();
  // A phone without a token is a malformed reply, not a login.
  fault(kAuthPath, Json{{"kind", "reply"}, {"body", Json::parse(R"({"code":0,"data":{"phone":"138"}})")}});
  EXPECT_THROW(gateway.poll_qr_login(), net::TransportError);
  // An HTTP 502 also throws TransportError.
  fault(kAuthPath, Json{{"kind", "status"}, {"status", 502}});
  EXPECT_THROW(gateway.poll_qr_login(), net::TransportError);
  // Neither failure touched the pending session.
  Session after = gateway.session();
  EXPECT_FALSE(after.logged_in);
  EXPECT_EQ(after.device_id, before.device_id);
  EXPECT_EQ(after.hjq_token, before.hjq_token);
}

TEST_F(CloudClients, TransportFailuresOfBothClients) {
  auto [gateway, player] = logged_in_clients();
  const std::string sd = player->sd_token();
  const Json kinds[] = {
      Json{{"kind", "status"}, {"status", 500}},
      Json{{"kind", "redirect"}},  // 302, never followed
      Json{{"kind", "broken"}},    // neither a wrapping nor JSON
      Json{{"kind", "drop"}},      // the connection closes without an answer
  };
  // Every kind fails each of the four calls with TransportError, never with Refusal.
  for (const auto& kind : kinds) {
    fault(kQueryPath, kind);
    EXPECT_THROW(gateway->create_qr_login(), net::TransportError) << kind;
    fault(kThirdLoginPath, kind);
    EXPECT_THROW(player->third_login("1", "t", "d"), net::TransportError) << kind;
    fault(kDeviceListPath, kind);
    EXPECT_THROW(player->device_list(), net::TransportError) << kind;
    fault(kRelayPath, kind);
    EXPECT_THROW(player->get_relay("xxxxS_0a1b2c3d4e5f"), net::TransportError) << kind;
  }
  // The failed logins left the sd token as it was.
  EXPECT_EQ(player->sd_token(), sd);
  // Wrapped or plain, a reply that is JSON but not an object cannot be read.
  fault(kDeviceListPath, Json{{"kind", "reply"}, {"body", Json::array({1})}, {"wrapped", false}});
  EXPECT_THROW(player->device_list(), net::TransportError);
  // The clients work on after every failure.
  EXPECT_EQ(player->device_list().size(), 2u);
}

TEST_F(CloudClients, WaitsForReplyDataAreLimited) {
  // A 1 s limit against a 4 s delay forces the time-out.
  VAROClient gateway(runner_.client_config(1s));
  // The player gets an sd token directly, without a login.
  WebPlayerClient player(runner_.client_config(1s), "sd-unknown");
  fault(kQueryPath, Json{{"kind", "delay"}, {"delay_ms", 4000}});
  try {
    gateway.create_qr_login();
    ADD_FAILURE() << "no time-out";
  } catch (const net::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("time-out"), std::string::npos) << e.what();
  }
  fault(kDeviceListPath, Json{{"kind", "delay"}, {"delay_ms", 4000}});
  EXPECT_THROW(player.device_list(), net::TransportError);
  // The same client's next call is not delayed and succeeds.
  EXPECT_NO_THROW(gateway.create_qr_login());
}

TEST_F(CloudClients, PlayerAcceptedCodesAndRefusalTexts) {
  auto [gateway, player] = logged_in_clients();
  const std::string sd = player->sd_token();
  Session s = gateway->session();

  // 200 is accepted by the list but not by the relay lookup.
  fault(kDeviceListPath, Json{{"kind", "reply"}, {"body", Json::parse(R"({"code":200,"data":{"devicelist":null}})")}});
  // A null devicelist reads as an empty array.
  EXPECT_EQ(player->device_list(), Json::array());
  fault(kRelayPath, Json{{"kind", "reply"}, {"body", Json::parse(R"({"code":200,"data":{"relayport":1}})")}});
  try {
    player->get_relay("xxxxS_0a1b2c3d4e5f");
    ADD_FAILURE() << "200 accepted by the relay lookup";
  } catch (const net::Refusal& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("getRelay failed: ")) << e.what();
  }
  // A plain reply with the text code "0" and null data gives an empty object from the relay
  // lookup.
  fault(kRelayPath, Json{{"kind", "reply"}, {"body", Json::parse(R"({"code":"0","data":null})")}, {"wrapped", false}});
  EXPECT_EQ(player->get_relay("xxxxS_0a1b2c3d4e5f"), Json::object());

  struct LoginCase {
    const char* reply;
    const char* text_start;  // "" when accepted
  };
  // text_start is the expected start of the refusal text. The cases, in order: accepted, a missing
  // token, msg, text data when msg is empty, and the generic failure.
  const LoginCase logins[] = {
      {R"({"code":"0","data":{"token":"sd-from-text-code"}})", ""},
      {R"({"code":0,"data":{"expire":1}})", "thirdLogin no token: "},
      {R"({"code":500,"msg":"账号异常"})", "账号异常"},
      {R"({"code":500,"msg":"","data":"风控拦截"})", "风控拦截"},
      {R"({"code":500,"msg":""})", "thirdLogin failed: "},
  };
  for (const auto& c : logins) {
    // Each reply is tried in both the wrapped and the plain form.
    for (bool wrapped : {true, false}) {
      std::string before = player->sd_token();
      fault(kThirdLoginPath, Json{{"kind", "reply"}, {"body", Json::parse(c.reply)}, {"wrapped", wrapped}});
      try {
        std::string token = player->third_login(s.phone, s.token, s.device_id);
        // Only the accepted case may reach this line, and its token must be the one in the reply.
        EXPECT_EQ(std::string(c.text_start), "") << c.reply;
        EXPECT_EQ(token, "sd-from-text-code");
        EXPECT_EQ(player->sd_token(), token);
      } catch (const net::Refusal& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.text_start)) << e.what();
        EXPECT_NE(std::string(c.text_start), "") << e.what();
        // A refused login keeps the sd token it had before.
        EXPECT_EQ(player->sd_token(), before);
      }
    }
  }

  fault(kDeviceListPath, Json{{"kind", "reply"}, {"body", Json::parse(R"({"code":9,"msg":""})")}});
  try {
    player->device_list();
    ADD_FAILURE() << "code 9 accepted";
  } catch (const net::Refusal& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("deviceList failed: ")) << e.what();
  }
}

TEST_F(CloudClients, VendorRefusalsOfTheSimulatedCloud) {
  auto [gateway, player] = logged_in_clients();
  Session s = gateway->session();
  std::string sd = player->sd_token();

  // A gateway token the cloud never issued.
  EXPECT_THROW(player->third_login(s.phone, "gw-forged", s.device_id), net::Refusal);
  EXPECT_EQ(player->sd_token(), sd);
  try {
    player->get_relay("xxxxS_unknown");
    ADD_FAILURE() << "unknown device accepted";
  } catch (const net::Refusal& e) {
    // The refusal's text is the vendor's own message.
    EXPECT_STREQ(e.what(), "设备不存在");
  }
  // After the sd tokens are revoked, the list call fails as a Refusal, not as a transport failure.
  sim().revoke_sd_tokens();
  EXPECT_THROW(player->device_list(), net::Refusal);
  // A new player login brings the list back.
  player->third_login(s.phone, s.token, s.device_id);
  EXPECT_EQ(player->device_list().size(), 2u);
}

TEST_F(CloudClients, CertificatesFromAnotherCaOrForAnotherNameAreRefused) {
  // A second PKI, whose CA did not sign the simulator's certificate.
  auto other = testing::make_test_pki(runner_.dir(), "other-ca");
  VendorConfig untrusted = runner_.client_config();
  untrusted.ca_file = other.ca_cert.string();
  try {
    VAROClient(untrusted).create_qr_login();
    ADD_FAILURE() << "an untrusted certificate was accepted";
  } catch (const net::TransportError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
  }
  VendorConfig system_store_only = runner_.client_config();
  // An empty CA file also fails, because the test CA is then not trusted.
  system_store_only.ca_file.clear();
  EXPECT_THROW(WebPlayerClient(system_store_only, "sd").device_list(), net::TransportError);

  // A certificate from the trusted CA, but not for 127.0.0.1.
  auto misnamed = testing::make_test_pki(runner_.dir(), "misnamed", {"camera.example"}, {});
  sim::SimOptions options;
  options.cert_file = misnamed.leaf_cert.string();
  options.key_file = misnamed.leaf_key.string();
  // A separate simulator that serves the misnamed certificate.
  sim::VendorSim wrong_name(options);
  VendorConfig config = runner_.client_config();
  config.gateway_base = wrong_name.base_url();
  config.ca_file = misnamed.ca_cert.string();
  EXPECT_THROW(VAROClient(config).create_qr_login(), net::TransportError);

  // A CA file that cannot be read fails the call, not the construction.
  VendorConfig missing_file = runner_.client_config();
  missing_file.ca_file = (runner_.dir() / "absent.pem").string();
  // Construction succeeds with the unreadable CA path; only the call throws.
  VAROClient client(missing_file);
  EXPECT_THROW(client.create_qr_login(), net::TransportError);
}

TEST_F(CloudClients, LocalhostIsReachedByNameWithSni) {
  VendorConfig config = runner_.client_config();
  // The gateway is reached by the name localhost, and the simulator records the server name it
  // received.
  config.gateway_base = "https://localhost:" + std::to_string(runner_.sim().port());
  VAROClient gateway(config);
  EXPECT_EQ(gateway.create_qr_login()["expire_hint_sec"], 200);
  EXPECT_EQ(sim().last_server_name(), "localhost");
  // No SNI for an address literal.
  VAROClient(runner_.client_config()).create_qr_login();
  EXPECT_EQ(sim().last_server_name(), "");
}

TEST_F(CloudClients, SimulatorRecordsRequestsThatBreakTheRules) {
  // Wrong secrets: the signatures do not match.
  VendorConfig wrong = runner_.client_config();
  // With both secrets wrong, both clients' signatures are refused, and each refusal is logged as a
  // signature violation.
  wrong.app_secret = "NomUobKhgFysjxa1";
  wrong.webplayer_secret = "not_the_signing_salt";
  EXPECT_THROW(VAROClient(wrong).create_qr_login(), net::Refusal);
  EXPECT_THROW(WebPlayerClient(wrong, "sd").device_list(), net::Refusal);

  // Correctly signed, but the JSON is not compact, and headers out of order.
  VAROClient gateway(runner_.client_config());
  // A raw HTTPS client sends requests that VAROClient would not build by itself.
  net::HttpsClient http(net::HttpsOptions{runner_.pki().ca_cert.string(), 10s});
  // JSON with spaces after the separators; the signed headers are still built for this exact text.
  std::string loose = R"({"clientId": "VARO-WEB", "packageName": "com.cmcc.varo.web", "deviceUuid": ")" +
                      gateway.session().device_id + "\"}";
  auto reply = http.request("POST", runner_.sim().base_url() + kQueryPath, gateway.vss_headers("POST", loose), loose);
  // The loose body is answered with the code "4010".
  EXPECT_EQ(Json::parse(reply.body)["code"], "4010");
  std::string compact = dump_ascii_compact(Json::parse(loose));
  auto swapped = gateway.vss_headers("POST", compact);
  // The same compact body, but with its first two headers swapped.
  std::swap(swapped[0], swapped[1]);
  http.request("POST", runner_.sim().base_url() + kQueryPath, swapped, compact);

  std::vector<std::string> rules;
  for (const auto& v : sim().violations()) rules.push_back(v["rule"]);
  // Violations are listed in the order they happened. Clearing them afterwards keeps TearDown from
  // failing on these expected ones.
  EXPECT_EQ(rules, (std::vector<std::string>{"signature", "signature", "json-not-compact", "header-order"}));
  sim().clear_violations();
}

TEST_F(CloudClients, ControlCallsOverHttps) {
  net::HttpsClient http(net::HttpsOptions{runner_.pki().ca_cert.string(), 10s});
  const std::string base = runner_.sim().base_url();
  // Faults can also be posted through the control API; this one makes the device list answer 503.
  auto posted = http.request("POST", base + "/__sim/faults", {{"Content-Type", "application/json"}},
                             R"({"path":"/h5player/api/open/esd/deviceList","kind":"status","status":503})");
  EXPECT_EQ(posted.status, 200);
  WebPlayerClient player(runner_.client_config(), "sd-x");
  EXPECT_THROW(player.device_list(), net::TransportError);
  auto log = http.request("GET", base + "/__sim/violations", {});
  // A 503 counts as a transport failure, not a rule violation, so the log stays empty.
  EXPECT_EQ(Json::parse(log.body), Json::parse(R"({"violations":[]})"));
  // An unknown fault kind is rejected with 400.
  EXPECT_EQ(http.request("POST", base + "/__sim/faults", {}, R"({"kind":"nonsense"})").status, 400);
}

TEST_F(CloudClients, ConcurrentCallersSeeWholeTokens) {
  auto [gateway, player] = logged_in_clients();
  Session s = gateway->session();
  std::mutex issued_mutex;
  std::set<std::string> issued = {player->sd_token()};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};

  // One thread logs in eight times, each time replacing the sd token, while three readers keep
  // using it.
  std::thread login([&] {
    for (int i = 0; i < 8; ++i) {
      std::string token = player->third_login(s.phone, s.token, s.device_id);
      std::lock_guard lock(issued_mutex);
      issued.insert(token);
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::vector<std::string> seen[3];
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done) {
        try {
          player->get_relay("xxxxS_0a1b2c3d4e5f");
        } catch (const net::Refusal&) {
          // a token replaced meanwhile is still valid; any refusal is a failure
          ++failures;
        }
        // Each token read from a built address must be one that was issued, so no reader may see a
        // partly replaced token.
        seen[r].push_back(query_value(player->build_play_url(Json::object(), Json::object()), "token"));
        // The session is read at the same time as well; its value is not used.
        gateway->session();
      }
    });
  }
  login.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The starting token is in issued from the beginning, so reads made before any new login also
  // pass.
  for (const auto& list : seen)
    for (const auto& token : list) EXPECT_TRUE(issued.count(token)) << token;
}

TEST(VendorSimProgram, ServesTheCloudWithKeysFromItsEnvironment) {
  testing::TempDir dir;
  auto pki = testing::make_test_pki(dir.path());
  VendorConfig config;
  config.app_key = "ProgAppKey01";
  config.app_secret = "ProgAppSecret001";
  config.product_key = "0badcafe-123";
  config.webplayer_secret = "program_signing_salt_value";
  config.ca_file = pki.ca_cert.string();
  // The simulator runs as a separate process with its keys in its environment and auto-confirm at
  // 0 ms, so the first poll already logs in.
  testing::SimProcess program({"--cert", pki.leaf_cert.string(), "--key", pki.leaf_key.string(), "--auto-confirm-ms", "0"},
                              {{"VARO_APP_KEY", config.app_key},
                               {"VARO_APP_SECRET", config.app_secret},
                               {"VARO_PRODUCT_KEY", config.product_key},
                               {"VARO_WEBPLAYER_SECRET", config.webplayer_secret}});
  // Both client bases point at that process.
  config.gateway_base = config.webplayer_base = program.base_url();

  VAROClient gateway(config);
  gateway.create_qr_login();
  Json ok = gateway.poll_qr_login();
  ASSERT_EQ(ok["status"], "ok");
  WebPlayerClient player(config);
  player.third_login(ok["phone"], ok["token"], gateway.session().device_id);
  EXPECT_EQ(player.device_list().size(), 2u);

  net::HttpsClient http(net::HttpsOptions{pki.ca_cert.string(), 10s});
  auto log = http.request("GET", program.base_url() + "/__sim/violations", {});
  EXPECT_EQ(Json::parse(log.body)["violations"], Json::array());
  // A clean stop returns exit status 0.
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace vorlaine

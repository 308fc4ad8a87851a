// The main module in-process against the simulator: the recording credential,
// the token renewal with a moved clock, the settings, device and preview
// endpoints, over real HTTP and real TLS.
#include "app/app.h"

#include "base/fs.h"
#include "http/server.h"
#include "net/tls_context.h"
#include "support/http_client.h"
#include "support/in_process.h"
#include "support/server_process.h"
#include "support/vendor_sim_runner.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace vorlaine::app {
namespace {

using testing::HttpClient;
using testing::TempDir;
using testing::eventually;
// Device ids of the simulator's account. The device list below shows kDoor second, and the preview
// test streams kLiving.
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";

// One simulator and one service per test program (servers run until the process ends).
struct World {
  // Held by pointer so the global environment's TearDown can stop the simulator while the service
  // keeps running.
  std::unique_ptr<testing::VendorSimRunner> runner;
  TempDir dir;
  std::unique_ptr<App> app;
  unsigned short port = 0;
  // A fake clock, read through app->now. Tests move it forward to decide when the sdToken is
  // renewed.
  double clock = 1.9e9;
  // The varo_web value from the last login, sent by call on every request. When it is empty, an
  // empty cookie is sent.
  std::string cookie;

  World() {
    sim::SimOptions o;
    o.qr_auto_confirm_ms = 0;
    runner = std::make_unique<testing::VendorSimRunner>(o);
    // Unsets these variables so nothing from the surrounding environment reaches the app, which is
    // configured from the files written below.
    for (const char* v : {"VARO_GATEWAY_BASE", "VARO_WEBPLAYER_BASE", "VARO_APP_KEY", "VARO_APP_SECRET", "VARO_PRODUCT_KEY",
                          "VARO_WEBPLAYER_SECRET", "VARO_CA_FILE", "TRIM_APPNAME", "TRIM_PKGVAR", "VARO_RECORD_DIR"})
      ::unsetenv(v);
    // Every path is under the temporary dir, and data is the fallback data folder, which is
    // created before vendor.json is written into it.
    Paths p;
    p.root = dir.path() / "Vorlaine";
    p.web = p.root / "web";
    p.fallback_data = p.root / "data";
    p.data = p.fallback_data;
    fs::create_directories(p.data);
    // The vendor settings point the app at the simulator's endpoints and keys and trust its test
    // CA. They are written before make_app runs.
    VendorConfig c = runner->client_config();
    Json vendor = Json::object();
    vendor["gateway_base"] = c.gateway_base;
    vendor["webplayer_base"] = c.webplayer_base;
    vendor["app_key"] = c.app_key;
    vendor["app_secret"] = c.app_secret;
    vendor["product_key"] = c.product_key;
    vendor["webplayer_secret"] = c.webplayer_secret;
    vendor["ca_file"] = runner->pki().ca_cert.string();
    write_file_atomic(p.data / "vendor.json", dump_file(vendor));
    app = make_app(p);
    // The lambda captures this, so World must outlive app. It is never deleted, so it does.
    app->now = [this] { return clock; };
    // Start-up actions run before the router is served, so the first request already sees their
    // effects.
    startup_actions(*app);
    port = testing::serve_in_process(app->router);
  }

  // Each call opens a new connection. A JSON Content-Type is added only when there is a body.
  testing::HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpClient c("127.0.0.1", port);
    std::vector<std::pair<std::string, std::string>> headers = {{"Cookie", "varo_web=" + cookie}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return c.request(method, target, headers, body);
  }

  // An ASSERT failure here returns from login only. The calling test goes on, with the failure
  // already recorded.
  void login() {
    ASSERT_EQ(call("POST", "/api/qr/create").status, 200);
    testing::HttpAnswer poll;
    // Polls until the QR status is ok. The Set-Cookie on that same answer carries the new session.
    ASSERT_TRUE(eventually([&] {
      poll = call("GET", "/api/qr/poll");
      return Json::parse(poll.body)["status"] == "ok";
    }));
    std::smatch m;
    std::string set = poll.header("Set-Cookie");
    // Takes the cookie value up to the first ';', dropping its attributes.
    ASSERT_TRUE(std::regex_search(set, m, std::regex("varo_web=([^;]+)")));
    cookie = m[1];
  }
};

// Made on first use and never deleted, so the service and its threads live until the process ends.
World* made_world = nullptr;

World& world() {
  if (!made_world) made_world = new World;
  return *made_world;
}

// The service keeps running until the program ends, but the simulator stops
// after the last test, so its connection threads are joined before the exit.
class StopTheSimulatorAtTheEnd : public ::testing::Environment {
 public:
  // Only the simulator is stopped. The service in made_world->app is left running.
  void TearDown() override {
    if (made_world) made_world->runner.reset();
  }
};
// Registered during static initialisation, so gtest runs TearDown once, after the last test.
const auto* const stop_the_simulator = ::testing::AddGlobalTestEnvironment(new StopTheSimulatorAtTheEnd);

Json json_of(const testing::HttpAnswer& a) { return Json::parse(a.body); }

TEST(Credential, StatusWithoutCookieAndQrCreateClearsTheRecordAuth) {
  auto& w = world();
  w.login();
  w.call("POST", "/api/logout");
  // Dropping the cookie makes the next status call anonymous. record_auth still reads true there,
  // because the saved credential outlives the web logout.
  w.cookie.clear();
  EXPECT_EQ(w.call("GET", "/api/status").body,
            R"({"logged_in":false,"phone":"","has_sd_token":false,"device_count":0,"background_recording":false,"record_auth":true})");
  // Creating a QR code clears the record auth, even before any login completes.
  w.call("POST", "/api/qr/create");
  EXPECT_EQ(json_of(w.call("GET", "/api/status"))["record_auth"], false);
  EXPECT_TRUE(_load_record_session(*w.app));  // as the device watch would
  EXPECT_EQ(json_of(w.call("GET", "/api/status"))["record_auth"], true);
}

TEST(Credential, LoadingTheOlderFileAndIncompleteFiles) {
  auto& w = world();
  w.login();
  App& app = *w.app;
  const std::string saved = read_file(app.session_file());
  Json credential = Json::parse(saved);

  // With only the older file present, loading succeeds, writes the current file with the same
  // token, and leaves the older file in place.
  fs::remove(app.session_file());
  write_file_atomic(app.old_session_file(), saved);
  EXPECT_TRUE(_load_record_session(app));
  EXPECT_EQ(Json::parse(read_file(app.session_file()))["token"], credential["token"]);
  EXPECT_TRUE(fs::exists(app.old_session_file()));

  // Without a phone: loaded, but not usable.
  Json no_phone = credential;
  no_phone.erase("phone");
  write_file_atomic(app.session_file(), dump_file(no_phone));
  // A fresh client, so the sdToken checked below can only come from this load.
  app.state.set_client(app.new_client());
  EXPECT_FALSE(_load_record_session(app));
  EXPECT_FALSE(_has_record_auth(app));
  // The sdToken was applied even though the load reports the credential unusable.
  EXPECT_EQ(app.state.wp()->sd_token(), credential["sd_token"]);

  // An empty sdToken changes nothing.
  auto wp_before = app.state.wp();
  Json empty = credential;
  empty["sd_token"] = "";
  write_file_atomic(app.session_file(), dump_file(empty));
  EXPECT_FALSE(_load_record_session(app));
  EXPECT_EQ(app.state.wp(), wp_before);

  write_file_atomic(app.session_file(), "{broken");
  EXPECT_FALSE(_load_record_session(app));
  // The older file is removed so the last load reads only the saved current file. That restores
  // the credential for later tests, which share this world.
  fs::remove(app.old_session_file());
  write_file_atomic(app.session_file(), saved);
  EXPECT_TRUE(_load_record_session(app));
}

TEST(Credential, SdTokenRenewedOnlyAfterMoreThanSixHours) {
  auto& w = world();
  w.login();
  App& app = *w.app;
  const double login_time = app.state.token_refresh_at();
  const std::string first = app.state.wp()->sd_token();
  // 21600 s is exactly six hours. Renewal needs strictly more, so the token stays, and at 21600.5
  // s it is renewed.
  w.clock = login_time + 21600;
  _refresh_sd_token(app);
  EXPECT_EQ(app.state.wp()->sd_token(), first);
  w.clock = login_time + 21600.5;
  _refresh_sd_token(app);
  const std::string renewed = app.state.wp()->sd_token();
  EXPECT_NE(renewed, first);
  // The renewal time becomes the clock value at the renewal, and the new token is written to the
  // session file.
  EXPECT_EQ(app.state.token_refresh_at(), w.clock);
  EXPECT_EQ(Json::parse(read_file(app.session_file()))["sd_token"], renewed);

  // A renewal that fails keeps the old token and the time, so the next tick tries again.
  w.clock += 30000;
  // One 500 answer from the simulator makes the next renewal call fail.
  w.runner->sim().state().add_fault({.path = "", .kind = "status", .status = 500, .count = 1});
  _refresh_sd_token(app);
  EXPECT_EQ(app.state.wp()->sd_token(), renewed);
  EXPECT_LT(app.state.token_refresh_at(), w.clock);
}

TEST(SettingsEndpoints, ValidationAndNormalisation) {
  auto& w = world();
  w.login();
  struct Refused {
    const char* body;
    const char* member;
  };
  // Each body has a value out of range or of the wrong kind (2.5 is not a whole number). Each must
  // give 422, with loc naming the member.
  for (const auto& r : std::vector<Refused>{{R"({"reserve_percent":95})", "reserve_percent"},
                                            {R"({"segment_minutes":0})", "segment_minutes"},
                                            {R"({"segment_minutes":121})", "segment_minutes"},
                                            {R"({"bitrate_mbps":0})", "bitrate_mbps"},
                                            {R"({"segment_minutes":2.5})", "segment_minutes"}}) {
    auto a = w.call("PUT", "/api/settings", r.body);
    EXPECT_EQ(a.status, 422) << r.body;
    EXPECT_EQ(json_of(a)["detail"][0]["loc"], Json::array({"body", r.member})) << r.body;
  }
  // reserve_percent appears twice and the later null counts. The answer shows 0 storage becoming
  // 1700.0, null becoming 10.0, both record flags flipped, and the unknown id 123 dropped.
  auto put = w.call("PUT", "/api/settings",
                    R"({"storage_gb":0,"reserve_percent":0,"record_all":true,"auto_record":false,"selected_device_ids":[123,")" +
                        std::string(kDoor) + R"("],"segment_minutes":3,"reserve_percent":null})");
  ASSERT_EQ(put.status, 200) << put.body;
  Json s = json_of(put);
  EXPECT_EQ(dump_compact(s["storage_gb"]), "1700.0");
  EXPECT_EQ(dump_compact(s["reserve_percent"]), "10.0");
  EXPECT_EQ(s["record_all"], false);
  EXPECT_EQ(s["auto_record"], true);
  EXPECT_EQ(s["segment_minutes"], 3);
  EXPECT_EQ(s["selected_device_ids"], Json::array({kDoor}));  // "123" is no camera of the account
  // Member order is checked as a string, so the order of the answer's keys is part of what clients
  // get.
  std::string keys;
  for (auto& [k, v] : s.items()) keys += k + ",";
  EXPECT_EQ(keys,
            "record_dir,bitrate_mbps,storage_gb,reserve_percent,selected_device_ids,record_all,auto_record,segment_minutes,"
            "estimate,record,storage,");
  EXPECT_EQ(s["estimate"]["camera_count"], 1);
  EXPECT_EQ(s["record"]["cameras"][0]["deviceId"], kDoor);

  // An unwritable folder is refused and the settings file keeps what it had.
  const std::string before = read_file(w.app->paths.data / "settings.json");
  // A plain file named blocker, so a record_dir below it cannot be created.
  write_file_atomic(w.dir.path() / "blocker", "x");
  auto bad = w.call("PUT", "/api/settings", R"({"record_dir":")" + (w.dir.path() / "blocker" / "rec").string() + R"("})");
  EXPECT_EQ(bad.status, 400);
  // The detail starts with the server's fixed prefix, followed by the refused path.
  EXPECT_TRUE(json_of(bad)["detail"].get<std::string>().starts_with("目录无写权限：")) << bad.body;
  EXPECT_EQ(read_file(w.app->paths.data / "settings.json"), before);

  // An empty selection leaves no cameras in the record part.
  auto none = w.call("PUT", "/api/settings", R"({"selected_device_ids":[]})");
  EXPECT_TRUE(json_of(none)["record"]["cameras"].empty());
  Json got = json_of(w.call("GET", "/api/settings"));
  EXPECT_FALSE(got["record_dir"].get<std::string>().empty());
  EXPECT_EQ(got["storage"]["choices"][0]["label"], "默认录像目录");
}

TEST(DeviceEndpoints, SlimRecordsAndVendorFailure) {
  auto& w = world();
  w.login();
  Json devices = json_of(w.call("GET", "/api/devices"));
  EXPECT_EQ(devices["count"], 2);
  Json door = devices["devices"][1];
  // The name comes back unescaped, in JSON as the vendor gave it. region varies per run, so the
  // expected text takes it from the answer itself.
  EXPECT_EQ(dump_compact(door), R"({"name":"门口 <script>alert(1)</script>","deviceId":"xxxxS_00ff00ff00ff","online":null,"serialNumber":null,"region":")" +
                                    door["region"].get<std::string>() + R"(","channel":"720p","thumbnail":""})");
  const std::string cache = read_file(w.app->paths.data / "devices_cache.json");
  // One failed vendor call gives 502 and leaves the device cache file byte for byte unchanged.
  w.runner->sim().state().add_fault({.path = "", .kind = "status", .status = 500, .count = 1});
  auto failed = w.call("GET", "/api/devices");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(json_of(failed)["detail"].get<std::string>().starts_with("获取设备失败: "));
  EXPECT_EQ(read_file(w.app->paths.data / "devices_cache.json"), cache);

  Json play = json_of(w.call("GET", std::string("/api/devices/") + kDoor + "/play"));
  EXPECT_EQ(play["deviceId"], kDoor);
  EXPECT_EQ(play["name"], nullptr);
  EXPECT_EQ(play["http_flv"], std::string("/flv/") + kDoor);
  EXPECT_TRUE(play["wss"].get<std::string>().starts_with("wss://"));
  EXPECT_EQ(w.call("GET", "/api/devices/nope/play").body, R"({"detail":"设备不存在"})");
}

TEST(LivePreview, TwoViewersShareOneConnectionAndBothBeginWithTheHeader) {
  auto& w = world();
  w.login();
  // The answer's head and the start of its chunked body, read raw.
  auto view = [&](std::string& body) {
    HttpClient c("127.0.0.1", w.port);
    c.send_bytes(std::string("GET /flv/") + kLiving + " HTTP/1.1\r\nCookie: varo_web=" + w.cookie + "\r\n\r\n");
    std::string got;
    char buf[65536];
    // Reads until the head has ended and at least 64 body bytes follow it, or until the connection
    // ends.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 64) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(got.substr(0, head_end).find("Content-Type: video/x-flv"), std::string::npos);
    EXPECT_NE(got.substr(0, head_end).find("Cache-Control: no-cache"), std::string::npos);
    body = got.substr(head_end + 4);
  };
  const auto relay_before = w.runner->sim().relay().connections().size();
  std::string first, second;
  view(first);
  view(second);
  // The body is chunked: a size line comes first, and the chunk data after it must start with the
  // FLV signature.
  for (const std::string* b : {&first, &second}) {
    auto crlf = b->find("\r\n");
    ASSERT_NE(crlf, std::string::npos);
    EXPECT_EQ(b->substr(crlf + 2, 3), "FLV");
  }
  // Two viewers add only one relay connection, so they share the upstream.
  EXPECT_EQ(w.runner->sim().relay().connections().size(), relay_before + 1);
  EXPECT_EQ(w.call("GET", "/flv/nope").status, 404);
}

TEST(Supervision, EnsureResultsAndRecordEndpoints) {
  auto& w = world();
  w.login();
  App& app = *w.app;
  // With no selected cameras, ensure reports the reason and starts nothing.
  app.settings_store->save(Json{{"selected_device_ids", Json::array()}});
  EXPECT_EQ(dump_compact(_ensure_recording_running(app)), R"({"ok":false,"reason":"no_selected_cameras"})");
  app.settings_store->save(Json{{"selected_device_ids", Json::array({kLiving})}});
  Json ok = _ensure_recording_running(app);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["record"]["cameras"][0]["deviceId"], kLiving);

  // After ensure succeeded, status reports both background recording and a session file.
  Json status = json_of(w.call("GET", "/api/record/status"));
  EXPECT_EQ(status["background_24h"], true);
  EXPECT_EQ(status["session_file"], true);
  Json start = json_of(w.call("POST", "/api/record/start"));
  EXPECT_EQ(start["ok"], true);
  EXPECT_EQ(start["settings"]["auto_record"], true);
  Json prune = json_of(w.call("POST", "/api/record/prune"));
  EXPECT_EQ(prune["ok"], true);
  EXPECT_TRUE(prune.contains("usage"));

  // Stop answers exactly as stop-background, and forgets the credential.
  auto stop = w.call("POST", "/api/record/stop");
  EXPECT_EQ(stop.body, R"({"ok":true,"background_recording":false})");
  EXPECT_NE(stop.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // After stop, ensure fails for want of a record session, and the record manager lists no
  // cameras.
  EXPECT_EQ(dump_compact(_ensure_recording_running(app)), R"({"ok":false,"reason":"no_record_session"})");
  EXPECT_TRUE(app.record_manager->status()["cameras"].empty());
  // The web session ended with the first stop, so a second stop is refused with 401.
  EXPECT_EQ(w.call("POST", "/api/record/stop").status, 401);
}

}  // namespace
}  // namespace vorlaine::app

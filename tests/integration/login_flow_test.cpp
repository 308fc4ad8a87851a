// The whole road of a login and a recording: the real service binary against
// the camera-cloud simulator (gateway, player API and live relay) over real TLS.
#include "base/fs.h"
#include "base/json.h"
#include "support/http_client.h"
#include "support/in_process.h"
#include "support/server_process.h"
#include "support/vendor_sim_runner.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

namespace vorlaine::testing {
namespace {

// Device id of the camera the test selects; the relay drop fault and the expected recording folder
// name both reuse it.
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";

// Result of decode_png; width and height stay 0 when the bytes cannot be read as a PNG.
struct Png {
  unsigned width = 0, height = 0;
  // Starts true and is cleared by the first grey pixel that is neither 0 nor 255.
  bool black_and_white = true;
};

// Decodes PNG bytes through the libpng simplified API, to check the QR image's size and that it
// has only pure black and pure white pixels.
Png decode_png(const std::string& bytes) {
  Png out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  // Asking for grey output gives one byte per pixel, so each pixel checks directly against 0 and
  // 255, and PNG_IMAGE_SIZE sizes the buffer for that format.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 lets libpng compute the stride from the width.
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  out.width = image.width;
  out.height = image.height;
  for (unsigned char p : pixels) out.black_and_white = out.black_and_white && (p == 0 || p == 255);
  return out;
}

class LoginFlow : public ::testing::Test {
 protected:
  // With the simulator confirming the QR code after 300 ms, login() can finish its polling with no
  // phone involved.
  void SetUp() override {
    sim::SimOptions o;
    o.qr_auto_confirm_ms = 300;
    runner = std::make_unique<VendorSimRunner>(o);
    start_service();
  }

  // Called from SetUp and again after the stop in the test, always with the same root, so files
  // written under data survive the restart. The environment points the service at the simulator's
  // gateway and player endpoints and trusts the simulator's CA.
  void start_service() {
    server = std::make_unique<ServerProcess>(dir.path() / "Vorlaine");
    VendorConfig c = runner->client_config();
    server->env = {{"VARO_GATEWAY_BASE", c.gateway_base},       {"VARO_WEBPLAYER_BASE", c.webplayer_base},
                   {"VARO_APP_KEY", c.app_key},                 {"VARO_APP_SECRET", c.app_secret},
                   {"VARO_PRODUCT_KEY", c.product_key},         {"VARO_WEBPLAYER_SECRET", c.webplayer_secret},
                   {"VARO_CA_FILE", runner->pki().ca_cert.string()}};
    // On failure the process output is attached to the assertion.
    ASSERT_TRUE(server->start()) << server->output();
  }

  // Opens a fresh client for each request. The varo_web cookie is sent only once login() has
  // captured one, and Content-Type is set only when there is a body.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpClient c("127.0.0.1", server->port());
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", "varo_web=" + cookie);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return c.request(method, target, headers, body);
  }

  // Runs the QR login to its end; returns the poll answer.
  Json login() {
    // The create call must come before polling, which otherwise answers need_qr.
    auto created = call("POST", "/api/qr/create");
    EXPECT_EQ(created.status, 200) << created.body;
    Json answer;
    // Polls until the status is ok; earlier answers leave the loop waiting.
    EXPECT_TRUE(eventually([&] {
      auto poll = call("GET", "/api/qr/poll");
      answer = Json::parse(poll.body);
      if (answer["status"] != "ok") return false;
      std::smatch m;
      std::string set_cookie = poll.header("Set-Cookie");
      // Only a Set-Cookie with a 32-character token and exactly these attributes is captured; any
      // other form leaves the old cookie value in place.
      if (std::regex_match(set_cookie, m, std::regex("varo_web=([A-Za-z0-9_-]{32}); HttpOnly; Path=/; SameSite=lax")))
        cookie = m[1];
      return true;
    }));
    return answer;
  }

  fs::path recordings() const { return server->root() / "data" / "recordings"; }

  // Every segment file below the recording folder.
  std::vector<fs::path> segments() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // Iterating with an error_code means a recording folder that does not exist yet gives an empty
    // list instead of an exception.
    for (fs::recursive_directory_iterator it(recordings(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".flv") out.push_back(it->path());
    return out;
  }
  // Sums the sizes of all .flv segments, so growth between two calls shows that recording is still
  // writing.
  std::uintmax_t recorded_bytes() const {
    std::uintmax_t total = 0;
    for (const auto& p : segments()) {
      std::error_code ec;
      total += fs::file_size(p, ec);
    }
    return total;
  }

  TempDir dir;
  std::unique_ptr<VendorSimRunner> runner;
  std::unique_ptr<ServerProcess> server;
  // Empty until login() captures the session cookie.
  std::string cookie;
};

TEST_F(LoginFlow, LoginRecordRestartStop) {
  // Before any login.
  EXPECT_EQ(call("GET", "/api/status").body,
            R"({"logged_in":false,"phone":"","has_sd_token":false,"device_count":0,"background_recording":false,"record_auth":false})");
  // With no QR code created, the poll reports need_qr.
  EXPECT_EQ(call("GET", "/api/qr/poll").body, R"({"status":"need_qr"})");
  auto no_image = call("GET", "/api/qr/image");
  EXPECT_EQ(no_image.status, 404);
  EXPECT_EQ(no_image.body, R"({"detail":"请先创建二维码"})");

  // The QR code and its image.
  auto created = call("POST", "/api/qr/create");
  ASSERT_EQ(created.status, 200) << created.body << server->output();
  Json qr = Json::parse(created.body);
  // The create answer carries the expiry hint and the path to fetch the image from.
  EXPECT_EQ(qr["expire_hint_sec"], 200);
  EXPECT_EQ(qr["qr_image"], "/api/qr/image");
  auto image = call("GET", "/api/qr/image");
  EXPECT_EQ(image.header("Content-Type"), "image/png");
  Png png = decode_png(image.body);
  EXPECT_EQ(png.width, png.height);
  // Each QR module is drawn 10 pixels wide. For example, a 290-pixel image has 29 modules;
  // removing 8 quiet-zone modules leaves 21, and 21 - 17 = 4 is a multiple of 4.
  EXPECT_EQ(png.width % 10, 0u);
  EXPECT_EQ((png.width / 10 - 8 - 17) % 4, 0u);  // quiet zone 4 on each side, version v has 17 + 4v modules
  EXPECT_TRUE(png.black_and_white);

  // The login: the cookie, the device list, nothing selected yet.
  Json answer = login();
  ASSERT_EQ(answer["status"], "ok") << answer.dump();
  ASSERT_FALSE(cookie.empty());
  // Recording waits until a camera is selected, so the login answer carries a pending message and
  // no cameras.
  EXPECT_EQ(answer["record"], Json::parse(R"({"pending":"请先在设置里勾选要录的摄像头并保存目录"})"));
  EXPECT_EQ(answer["device_count"], 2);
  // The device name's markup characters come back unescaped in the JSON.
  EXPECT_EQ(answer["devices"][0]["name"], "客厅 <b>&\"'");
  EXPECT_EQ(answer["devices"][1]["deviceId"], "xxxxS_00ff00ff00ff");
  Json status = Json::parse(call("GET", "/api/status").body);
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["phone"], "13800138000");
  Json session = Json::parse(call("GET", "/api/session").body);
  EXPECT_FALSE(session["sdToken"].get<std::string>().empty());
  // The saved record session must be readable and writable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((server->root() / "data" / "record_session.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Select a camera: recording starts into the recording tree.
  auto put = call("PUT", "/api/settings", R"({"selected_device_ids":[")" + std::string(kLiving) + R"(", 123]})");
  ASSERT_EQ(put.status, 200) << put.body;
  Json settings = Json::parse(put.body);
  EXPECT_EQ(settings["selected_device_ids"], Json::array({kLiving}));
  EXPECT_EQ(settings["record"]["cameras"][0]["deviceId"], kLiving);
  // The test waits for more than 20000 bytes of segments and prints the simulator's protocol
  // violations if they never arrive.
  ASSERT_TRUE(eventually([&] { return recorded_bytes() > 20000; }, 20000))
      << server->output() << runner->sim().state().violations().dump();
  const fs::path first = segments().front();
  // The folder is the device name with its special characters reduced, followed by the device id,
  // then a date folder and an HHMMSS file name.
  EXPECT_TRUE(std::regex_match(fs::relative(first, recordings()).string(),
                               std::regex("客厅__b_xxxxS_0a1b2c3d4e5f/\\d{4}-\\d{2}-\\d{2}/\\d{6}\\.flv")))
      << first;
  // A written segment starts with the FLV signature.
  EXPECT_EQ(read_file(first).substr(0, 3), "FLV");
  Json record = Json::parse(call("GET", "/api/record/status").body);
  EXPECT_EQ(record["recording"], true);
  EXPECT_EQ(record["record_auth"], true);
  EXPECT_EQ(record["session_file"], true);

  // Logout keeps recording.
  auto out = call("POST", "/api/logout");
  // Logout expires the browser cookie, and the web API then refuses requests with 401.
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/settings").status, 401);
  auto grown = recorded_bytes();
  // Recording keeps growing after logout because it runs on the saved record session.
  ASSERT_TRUE(eventually([&] { return recorded_bytes() > grown + 10000; }));
  EXPECT_EQ(Json::parse(call("GET", "/api/status").body)["background_recording"], true);

  // kill -9 and a restart: recording resumes without a browser; the old cookie is refused.
  const std::string old_cookie = cookie;
  server->stop();
  const std::size_t files_before = segments().size();
  // The first connection after the restart drops, and the vendor fails a few
  // calls: the recorder reconnects into a new segment file and goes on.
  runner->sim().state().add_fault({.path = "", .kind = "status", .status = 503, .count = 2});
  runner->sim().relay().add_fault({.kind = sim::LiveFaultKind::drop, .device_id = kLiving, .connections = 1, .after = 20});
  start_service();
  // At least two new segment files are required, one for the restart and one for the reconnect
  // after the relay drop.
  ASSERT_TRUE(eventually([&] { return segments().size() > files_before + 1; }, 40000)) << server->output();
  const auto after_drop = recorded_bytes();
  ASSERT_TRUE(eventually([&] { return recorded_bytes() > after_drop + 10000; }, 30000));
  // The old cookie is not honoured by the restarted service.
  EXPECT_EQ(call("GET", "/api/settings").status, 401);
  EXPECT_NE(server->output().find("[startup] loaded record session, starting 24h recording\u2026"), std::string::npos);
  EXPECT_NE(server->output().find("[startup] record: True running"), std::string::npos) << server->output();

  // A new login, then stop background recording: both credential files go and nothing records.
  write_file_atomic(server->root() / "data" / "local_session.json", "{}");
  login();
  auto stopped = call("POST", "/api/record/stop");
  EXPECT_EQ(stopped.body, R"({"ok":true,"background_recording":false})");
  EXPECT_FALSE(fs::exists(server->root() / "data" / "record_session.json"));
  EXPECT_FALSE(fs::exists(server->root() / "data" / "local_session.json"));
  Json after = Json::parse(call("GET", "/api/status").body);
  EXPECT_EQ(after["record_auth"], false);
  EXPECT_EQ(after["background_recording"], false);
  const auto settled = recorded_bytes();
  // After stopping, the total must stay unchanged across the 500 ms wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(recorded_bytes(), settled);

  // No token, secret or live query ever reached the log.
  const std::string log = server->output();
  // The log is searched for the session tokens, both app secrets, the old cookie and the bare
  // query prefixes.
  for (const std::string& secret : {session["sdToken"].get<std::string>(), session["token"].get<std::string>(),
                                    runner->client_config().app_secret, runner->client_config().webplayer_secret,
                                    old_cookie, std::string("sdToken="), std::string("token=")})
    EXPECT_EQ(log.find(secret), std::string::npos) << "found in the log: " << secret;
  // The simulator must record no protocol violations across the whole run.
  EXPECT_TRUE(runner->sim().state().violations().empty()) << runner->sim().state().violations().dump();
}

}  // namespace
}  // namespace vorlaine::testing

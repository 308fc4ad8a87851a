// The playback endpoints over real HTTP, served in-process by the service's
// own routes with the web session granted (the login has its own tests).
#include "app/app.h"

#include "base/fs.h"
#include "http/server.h"
#include "sim/camera_stream.h"
#include "support/http_client.h"
#include "support/in_process.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlaine::app {
namespace {

using testing::HttpClient;
using testing::TempDir;

// One service for the whole file: servers cannot be stopped in-process.
struct Fixture {
  // Provides the root of the service and of the recording folder.
  TempDir dir;
  std::unique_ptr<App> app;
  unsigned short port = 0;
  fs::path rec;

  // Builds the data directory before make_app and replaces the session check, so only the cookie
  // value granted passes. serve_in_process returns the port the router listens on.
  Fixture() {
    Paths p;
    p.root = dir.path() / "Vorlaine";
    p.web = p.root / "web";
    p.fallback_data = p.root / "data";
    p.data = p.fallback_data;
    fs::create_directories(p.data);
    app = make_app(p);
    app->router.set_session_check([](const http::Request& r) { return r.cookie("varo_web") == "granted"; });
    rec = dir.path() / "rec";
    port = testing::serve_in_process(app->router);
  }
  // Each test sets the recording root itself, because all tests share this one service and its
  // settings.
  void set_root(const std::string& root) { app->settings_store->save(Json{{"record_dir", root}}); }
  // Writes a file under the recording folder, creating its parent folders.
  void put(const std::string& rel, const std::string& content) {
    fs::path p = rec / rel;
    fs::create_directories(p.parent_path());
    write_file_atomic(p, content);
  }
};

Fixture& service() {
  // Allocated once and never deleted, so the fixture outlives every test and its destructor does
  // not run at exit.
  static auto* f = new Fixture;
  return *f;
}

// Every request sent through get carries the granted cookie.
testing::HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Cookie", "varo_web=granted");
  HttpClient c("127.0.0.1", service().port);
  return c.request("GET", target, headers);
}

Json json_of(const testing::HttpAnswer& a) { return Json::parse(a.body); }

TEST(PlaybackEndpoints, SessionRequiredBeforeAnything) {
  HttpClient c("127.0.0.1", service().port);
  // The session is checked before parameters are validated, so even the invalid force=zz gets 401.
  for (const char* t : {"/api/playback/overview", "/api/playback/dates", "/api/playback/segments?folder=a",
                        "/api/playback/file?rel=x", "/api/playback/playable?rel=x&force=zz"}) {
    auto a = c.request("GET", t);
    EXPECT_EQ(a.status, 401) << t;
    EXPECT_EQ(a.body, "{\"detail\":\"未登录，请扫码\"}") << t;
  }
}

TEST(PlaybackEndpoints, WithoutARecordingFolder) {
  // A root of only spaces counts as no recording folder.
  service().set_root("   ");
  EXPECT_EQ(json_of(get("/api/playback/overview"))["message"], "未设置录像目录");
  EXPECT_EQ(get("/api/playback/dates?folder=a").body, R"({"dates":[]})");
  EXPECT_EQ(get("/api/playback/segments?folder=a&date=b").body, R"({"segments":[]})");
  auto file = get("/api/playback/file?rel=a.flv");
  EXPECT_EQ(file.status, 400);
  EXPECT_EQ(file.body, R"({"detail":"未设置录像目录"})");
  // Required parameters are still validated with no recording folder set: a missing folder or a
  // bad force value gives 422.
  EXPECT_EQ(get("/api/playback/dates").status, 422);
  EXPECT_EQ(get("/api/playback/playable?rel=a.flv&force=x").status, 422);
}

TEST(PlaybackEndpoints, ListingsAndFiles) {
  auto& s = service();
  s.set_root(s.rec.string());
  // 200 bytes after the signature, so the full file is 203 bytes.
  const std::string flv = "FLV" + std::string(200, 'v');
  s.put("客厅_xxxxS_847ab6cca444/2024-01-05/143000.flv", flv);
  s.put("客厅_xxxxS_847ab6cca444/2024-01-05/150000.ts", std::string(100, 't'));
  s.put("客厅_xxxxS_847ab6cca444/2024-01-05/notes.txt", "n");

  Json overview = json_of(get("/api/playback/overview"));
  EXPECT_EQ(overview["cameras"][0]["name"], "客厅");
  auto dates = get("/api/playback/dates?folder=%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444");
  EXPECT_EQ(dates.body, R"({"folder":"客厅_xxxxS_847ab6cca444","dates":["2024-01-05"]})");
  Json segs = json_of(get("/api/playback/segments?folder=%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444&date=2024-01-05"));
  // The .flv and .ts files are listed, and notes.txt is not.
  ASSERT_EQ(segs["segments"].size(), 2u);

  const std::string rel = "%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444/2024-01-05/143000.flv";
  // bytes=0-1 returns the first two bytes with a 206 status and the full size in Content-Range.
  auto two = get("/api/playback/file?rel=" + rel, {{"Range", "bytes=0-1"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.body, "FL");
  EXPECT_EQ(two.header("Content-Range"), "bytes 0-1/" + std::to_string(flv.size()));
  EXPECT_EQ(two.header("Content-Type"), "video/x-flv");
  EXPECT_EQ(two.header("Cache-Control"), "no-cache");
  EXPECT_EQ(two.header("Content-Disposition"), "attachment; filename=\"143000.flv\"");

  // A leading %2F, which decodes to a slash, is still accepted in rel.
  auto ts = get("/api/playback/file?rel=%2F%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444/2024-01-05/150000.ts");
  EXPECT_EQ(ts.status, 200);
  EXPECT_EQ(ts.header("Content-Type"), "video/mp4");

  // A .ts file is served as it is, inline and without conversion.
  auto direct = get("/api/playback/playable?rel=%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444/2024-01-05/150000.ts");
  EXPECT_EQ(direct.header("Content-Type"), "video/mp4");
  EXPECT_EQ(direct.header("Content-Disposition"), "inline; filename=\"150000.ts\"");

  struct Refusal {
    std::string rel;
    int status;
    std::string detail;
  };
  // Covers traversal with .., an encoded backslash, a non-video extension, a missing file and an
  // empty rel.
  for (const auto& r : std::vector<Refusal>{{"cam/../x.flv", 400, "非法路径"},
                                            {"..%5Cx.flv", 400, "非法路径"},
                                            {"%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444/2024-01-05/notes.txt", 400, "非视频文件"},
                                            {"%E5%AE%A2%E5%8E%85_xxxxS_847ab6cca444/2024-01-05/gone.flv", 404, "文件不存在"},
                                            {"", 404, "文件不存在"}}) {
    auto a = get("/api/playback/file?rel=" + r.rel);
    EXPECT_EQ(a.status, r.status) << r.rel;
    EXPECT_EQ(json_of(a)["detail"], r.detail) << r.rel;
  }
}

TEST(PlaybackEndpoints, PlayableConvertsAndServesRanges) {
  auto& s = service();
  s.set_root(s.rec.string());
  sim::CameraStream camera({}, {}, fs::temp_directory_path() / "vorlaine-test-media");
  std::string segment;
  // Builds a segment from the first 60 media messages of a simulated camera stream, ignoring other
  // message kinds.
  for (int media = 0; media < 60;) {
    auto m = camera.next();
    if (m.kind == sim::RelayMessage::Kind::media) segment += m.payload, ++media;
  }
  s.put("cam_xxxxS_01/2024-01-05/143000.flv", segment);
  // Playable converts the FLV to MP4 and still honours a byte range.
  auto probe = get("/api/playback/playable?rel=cam_xxxxS_01/2024-01-05/143000.flv", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(probe.status, 206);
  EXPECT_EQ(probe.body.size(), 2u);
  EXPECT_EQ(probe.header("Content-Type"), "video/mp4");
  EXPECT_EQ(probe.header("Cache-Control"), "no-cache");
  EXPECT_EQ(probe.header("Content-Disposition"), "inline; filename=\"143000.mp4\"");
  auto whole = get("/api/playback/playable?rel=cam_xxxxS_01/2024-01-05/143000.flv&force=1");
  EXPECT_EQ(whole.status, 200);
  // An MP4 file starts with a 4-byte box size followed by the ftyp box type.
  EXPECT_EQ(whole.body.substr(4, 4), "ftyp");
  // The cache is not listed as a segment of its own.
  EXPECT_EQ(json_of(get("/api/playback/segments?folder=cam_xxxxS_01&date=2024-01-05"))["segments"].size(), 1u);
}

TEST(PlaybackEndpoints, BrokenSegmentIsAConversionFailure) {
  auto& s = service();
  s.set_root(s.rec.string());
  // 100 bytes of x do not start with the FLV signature, so conversion fails with 500.
  s.put("cam_xxxxS_01/2024-01-05/090000.flv", std::string(100, 'x'));
  auto a = get("/api/playback/playable?rel=cam_xxxxS_01/2024-01-05/090000.flv");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"detail":"转封装失败：不是有效 FLV"})");
}

}  // namespace
}  // namespace vorlaine::app

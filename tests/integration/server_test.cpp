// The real vorlaine-server, started from a copy of the install root, over
// real loopback sockets.
#include "base/fs.h"
#include "base/json.h"
#include "support/http_client.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <thread>

namespace vorlaine::testing {
namespace {

// Each test gets its own temporary folder and its own server process, started before the test
// body.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // start fails the test with the process's output, so a failed start shows why.
    server = std::make_unique<ServerProcess>(dir.path() / "Vorlaine");
    ASSERT_TRUE(server->start()) << server->output();
  }
  // Opens a new connection for every call, so tests depend on keep-alive only when they hold an
  // HttpClient of their own.
  HttpAnswer get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpClient c("127.0.0.1", server->port());
    return c.request("GET", target, headers);
  }
  // Given headers replace the JSON Content-Type default instead of adding to it, which the form
  // case of the estimate test uses.
  HttpAnswer call(const std::string& method, const std::string& target, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}}) {
    HttpClient c("127.0.0.1", server->port());
    return c.request(method, target, headers, body);
  }
  fs::path web() const { return server->root() / "web"; }

  TempDir dir;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(Service, PagesAreReadFromDiskAtEveryRequest) {
  auto root = get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header("Content-Type"), "text/html; charset=utf-8");
  // Without a player-script address the marked place of the live page is left empty.
  std::string index = read_file(web() / "index.html");
  const std::string marker = "<!-- vorlaine:player-script -->";
  ASSERT_NE(index.find(marker), std::string::npos);
  EXPECT_EQ(root.body, std::string(index).replace(index.find(marker), marker.size(), ""));
  // The same file under /static is sent as it is, marker included.
  EXPECT_EQ(get("/static/index.html").body, index);
  for (const char* page : {"/settings", "/playback"}) EXPECT_EQ(get(page).status, 200) << page;

  // The new contents are answered without a restart, so pages are not cached.
  write_file_atomic(web() / "settings.html", "<p>changed</p>");
  EXPECT_EQ(get("/settings").body, "<p>changed</p>");
  write_file_atomic(web() / "index.html", "<head>" + marker + "</head>");
  EXPECT_EQ(get("/").body, "<head></head>");
}

TEST_F(Service, LivePageLoadsThePlayerScriptOfTheSettings) {
  // The environment is read when the server starts, so it is stopped and started again with the
  // new variable.
  server->stop();
  server->env = {{"VARO_PLAYER_SCRIPT_URL", "https://player.example/v1/WebPlayer.js"}};
  ASSERT_TRUE(server->start()) << server->output();
  write_file_atomic(web() / "index.html", "<head><!-- vorlaine:player-script --><title>x</title></head>");
  // An address without a query gets the t parameter after "?".
  EXPECT_EQ(get("/").body,
            "<head><script src=\"https://player.example/v1/WebPlayer.js?t=20200422\"></script><title>x</title></head>");

  // An address with a query of its own keeps it; markup characters stay text.
  server->stop();
  server->env = {{"VARO_PLAYER_SCRIPT_URL", "https://player.example/p.js?a=1&b=\"2\""}};
  ASSERT_TRUE(server->start()) << server->output();
  // Worked example: a=1&b="2" is written as a=1&amp;b=&quot;2&quot; and the t parameter is joined
  // with an escaped &amp;.
  EXPECT_EQ(get("/").body,
            "<head><script src=\"https://player.example/p.js?a=1&amp;b=&quot;2&quot;&amp;t=20200422\"></script>"
            "<title>x</title></head>");

  // Else the member of vendor.json.
  server->stop();
  // The variable is cleared so that vendor.json is the only source of the address.
  server->env = {};
  write_file_atomic(server->root() / "data" / "vendor.json", R"({"player_script_url": "https://cdn.example/WebPlayer.js"})");
  ASSERT_TRUE(server->start()) << server->output();
  EXPECT_EQ(get("/").body,
            "<head><script src=\"https://cdn.example/WebPlayer.js?t=20200422\"></script><title>x</title></head>");
}

TEST_F(Service, RoutingAnswersInTheCommonForms) {
  auto missing = get("/api/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "application/json");
  // Unknown routes answer with a JSON detail rather than a page.
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");

  auto post_root = call("POST", "/", "");
  EXPECT_EQ(post_root.status, 405);
  // The 405 answer names the allowed methods, and they include GET.
  EXPECT_NE(post_root.header("Allow").find("GET"), std::string::npos);

  auto slash = get("/settings/?x=1");
  EXPECT_EQ(slash.status, 307);
  // A trailing slash redirects with 307 to the path without it, and the query is kept.
  EXPECT_EQ(slash.header("Location"), "/settings?x=1");

  EXPECT_EQ(call("DELETE", "/static/index.html", "").status, 405);
}

TEST_F(Service, SessionRuleAnswers401BeforeLookingAtTheRequest) {
  const std::string settings_before = read_file(server->root() / "data" / "settings.json");
  // Malformed JSON still gets 401, so the session check runs before the body is parsed.
  auto bad_json = call("PUT", "/api/settings", "{not json");
  EXPECT_EQ(bad_json.status, 401);
  EXPECT_EQ(bad_json.body, "{\"detail\":\"未登录，请扫码\"}");  // raw UTF-8, no escapes
  EXPECT_EQ(get("/api/settings").status, 401);
  // A cookie value the server did not issue is refused like no cookie.
  EXPECT_EQ(get("/api/storage/paths", {{"Cookie", "varo_web=guess"}}).status, 401);
  EXPECT_EQ(call("PUT", "/api/settings", R"({"segment_minutes": 5})").status, 401);
  // None of the refused writes touched settings.json.
  EXPECT_EQ(read_file(server->root() / "data" / "settings.json"), settings_before);
}

TEST_F(Service, EstimateEndpoint) {
  // An empty object gives all defaults; dump_compact shows that whole numbers such as 1700.0 stay
  // floating-point.
  auto ok = call("POST", "/api/settings/estimate", "{}");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json e = Json::parse(ok.body);
  EXPECT_EQ(dump_compact(e["storage_gb"]), "1700.0");
  EXPECT_EQ(dump_compact(e["bitrate_mbps"]), "1.5");
  EXPECT_EQ(e["camera_count"], 0);
  EXPECT_EQ(dump_compact(e["reserve_percent"]), "10.0");

  auto two = call("POST", "/api/settings/estimate", R"({"storage_gb":100,"bitrate_mbps":2,"camera_count":2,"reserve_percent":0})");
  // 42.19 matches 2 Mbit/s × 2 cameras × 86400 s ÷ 8 = 43200, then ÷ 1024 = 42.1875, rounded to
  // two places.
  EXPECT_EQ(Json::parse(two.body)["gb_per_day_all"], 42.19);

  // An empty body, a null field, a fractional count, an array and broken JSON are each refused
  // with 422 and a detail list.
  for (const char* body : {"", R"({"storage_gb":null})", R"({"camera_count":2.5})", "[]", "{oops"}) {
    auto refused = call("POST", "/api/settings/estimate", body);
    EXPECT_EQ(refused.status, 422) << body;
    EXPECT_TRUE(Json::parse(refused.body)["detail"].is_array()) << body;
  }
  // A valid body sent with a form content type is refused too.
  auto form = call("POST", "/api/settings/estimate", "{}", {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 422);
}

class FileAnswers : public Service {
 protected:
  void SetUp() override {
    Service::SetUp();
    // A fixed seed gives the same 300000 random bytes in every run, so a byte put in the wrong
    // place in a range shows up.
    std::mt19937 rng(7);
    content.resize(300000);
    for (auto& c : content) c = static_cast<char>(rng());
    fs::create_directories(web() / "media");
    write_file_atomic(web() / "media" / "clip.flv", content);
  }
  std::string content;
};

TEST_F(FileAnswers, WholeFileAndSingleRange) {
  auto whole = get("/static/media/clip.flv");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header("Content-Type"), "video/x-flv");
  EXPECT_FALSE(whole.header("Last-Modified").empty());
  // ETags are quoted strings.
  EXPECT_EQ(whole.header("ETag").front(), '"');

  auto two = get("/static/media/clip.flv", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_EQ(two.body, content.substr(0, 2));
  // Ranges are inclusive at both ends, so 0-1 is two bytes.
  EXPECT_EQ(two.header("Content-Range"), "bytes 0-1/300000");

  auto tail = get("/static/media/clip.flv", {{"Range", "bytes=-100"}});
  // A suffix range takes the last 100 bytes: 300000 - 100 = 299900.
  EXPECT_EQ(tail.body, content.substr(299900));
}

TEST_F(FileAnswers, SeveralRangesComeAsMultipart) {
  auto multi = get("/static/media/clip.flv", {{"Range", "bytes=0-9,200000-200009"}});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  // The boundary is everything after the first "=" of the Content-Type.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Each part is its headers, a blank line, the data, then CRLF and the next boundary.
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-9/300000\r\n\r\n" + content.substr(0, 10) + "\r\n--" + boundary),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 200000-200009/300000\r\n\r\n" + content.substr(200000, 10)),
            std::string::npos);
  // The body ends with the closing delimiter, the boundary followed by "--".
  EXPECT_TRUE(multi.body.ends_with("--" + boundary + "--\r\n"));
}

TEST_F(FileAnswers, BadRangesAndValidators) {
  auto beyond = get("/static/media/clip.flv", {{"Range", "bytes=300000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.header("Content-Range"), "*/300000");

  // A range whose last byte comes before its first gets 400 here, as plain text.
  auto malformed = get("/static/media/clip.flv", {{"Range", "bytes=9-1"}});
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.header("Content-Type"), "text/plain; charset=utf-8");

  auto whole = get("/static/media/clip.flv");
  const std::string tag = whole.header("ETag");
  // An If-Range that does not match the current ETag turns the range request into a full 200
  // answer.
  auto stale = get("/static/media/clip.flv", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), content.size());
  auto fresh = get("/static/media/clip.flv", {{"Range", "bytes=0-1"}, {"If-Range", tag}});
  EXPECT_EQ(fresh.status, 206);

  // Both a matching ETag and the same Last-Modified date give 304 with an empty body.
  auto cached = get("/static/media/clip.flv", {{"If-None-Match", tag}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  auto since = get("/static/media/clip.flv", {{"If-Modified-Since", whole.header("Last-Modified")}});
  EXPECT_EQ(since.status, 304);

  HttpClient c("127.0.0.1", server->port());
  // HEAD gives the length but no body, so the next answer on the same connection has to parse
  // cleanly.
  auto head = c.request("HEAD", "/static/media/clip.flv");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "300000");
  EXPECT_EQ(c.request("GET", "/static/index.html").status, 200);  // nothing stray on the connection
}

TEST_F(Service, StaticFolderNeverLeadsOutOfTheWebFolder) {
  write_file_atomic(server->root() / "data" / "secret.txt", "secret");
  // A folder symlink and a file symlink inside the web folder both point into data.
  fs::create_directory_symlink(server->root() / "data", web() / "linked");
  fs::create_symlink(server->root() / "data" / "secret.txt", web() / "leak.txt");
  // Plain and percent-encoded "..", both symlinks, the static folder itself, a missing file and an
  // encoded NUL byte all get 404.
  for (const char* target : {"/static/../data/secret.txt", "/static/%2e%2e/data/secret.txt", "/static/linked/secret.txt",
                             "/static/leak.txt", "/static/", "/static/missing.css", "/static/%00x"}) {
    auto a = get(target);
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.body.find("secret"), std::string::npos) << target;
  }
}

TEST_F(Service, UnexpectedFailureIs500AndTheServerGoesOn) {
  // Removing the page makes /playback fail while the rest of the web folder still works.
  fs::remove(web() / "playback.html");
  auto failed = get("/playback");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed.body, "Internal Server Error");
  EXPECT_EQ(get("/").status, 200);
  // The failure is written to the server's output, naming the missing file.
  EXPECT_NE(server->output().find("playback.html"), std::string::npos);
}

TEST_F(Service, OversizedAndMalformedRequestsAreRefusedCleanly) {
  {
    HttpClient c("127.0.0.1", server->port());
    // A single 20000-byte header field gets 431.
    auto a = c.raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(a.status, 431);
  }
  {
    HttpClient c("127.0.0.1", server->port());
    // A 20000-byte request target gets 431 as well.
    auto a = c.raw("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(a.status, 431);
  }
  {
    HttpClient c("127.0.0.1", server->port());
    // A declared body of 5,000,000 bytes is refused with 413 although only one byte follows.
    auto a = c.raw("POST /api/settings/estimate HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n{");
    EXPECT_EQ(a.status, 413);
  }
  {
    HttpClient c("127.0.0.1", server->port());
    auto a = c.raw("this is not http\r\n\r\n");
    // Text that is not HTTP gets 400 and the server then closes the connection.
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(c.closed_by_peer(2000));
  }
  {
    HttpClient c("127.0.0.1", server->port());
    // A Content-Length that is not a number gets 400.
    auto a = c.raw("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n");
    EXPECT_EQ(a.status, 400);
  }
  {
    // A client that goes away in the middle of its request disturbs nothing.
    HttpClient c("127.0.0.1", server->port());
    // The client is destroyed with 4 of the 100 declared body bytes sent.
    c.send_bytes("POST /api/settings/estimate HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\"");
  }
  EXPECT_EQ(get("/").status, 200);
  EXPECT_TRUE(server->running());
}

TEST_F(Service, KeepAliveAndExpectContinue) {
  HttpClient c("127.0.0.1", server->port());
  // Five requests on one kept-alive connection.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.request("GET", "/static/index.html").status, 200);
  c.send_bytes("POST /api/settings/estimate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  // With Expect: 100-continue the server sends the interim 100 before the body is sent; the final
  // answer follows the body.
  EXPECT_EQ(c.read_answer().status, 100);
  EXPECT_EQ(c.raw("{}").status, 200);
  // Connection: close gets an answer and then the server closes its side.
  auto closing = c.raw("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(closing.status, 200);
  EXPECT_TRUE(c.closed_by_peer(2000));
}

TEST_F(Service, IdleConnectionsHoldNoWorker) {
  // More idle keep-alive connections than there are workers.
  std::vector<std::unique_ptr<HttpClient>> idle;
  // Each idle client has finished one request and then stays open without sending more.
  for (int i = 0; i < 60; ++i) {
    idle.push_back(std::make_unique<HttpClient>("127.0.0.1", server->port()));
    ASSERT_EQ(idle.back()->request("GET", "/static/index.html").status, 200);
  }
  // Half-sent requests on top of that.
  std::vector<std::unique_ptr<HttpClient>> slow;
  // Each slow client sends a request line and a header, but not the blank line that ends the head.
  for (int i = 0; i < 10; ++i) {
    slow.push_back(std::make_unique<HttpClient>("127.0.0.1", server->port()));
    slow.back()->send_bytes("GET / HTTP/1.1\r\nHost: x\r\n");
  }
  // New requests are still answered while all of these connections stay open.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get("/api/missing").status, 404);
  for (auto& c : idle) EXPECT_EQ(c->request("GET", "/").status, 200);
}

// ---- Start-up: listen settings, failures --------------------------------------

class Startup : public ::testing::Test {
 protected:
  TempDir dir;
  // The server is not started here; each test sets env and spawns it itself.
  ServerProcess server{dir.path() / "Vorlaine"};

  bool answers_on(const std::string& host, unsigned short port) {
    // Polls up to 200 times, 25 ms apart (about 5 s), swallowing connection failures while the
    // server is not yet listening; a completed request with another status returns false at once.
    for (int i = 0; i < 200; ++i) {
      try {
        HttpClient c(host, port);
        return c.request("GET", "/static/index.html").status == 200;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    return false;
  }
};

TEST_F(Startup, WizardPortIsUsedWhenVaroPortIsEmpty) {
  unsigned short port = free_port();
  // An empty VARO_PORT falls back to wizard_port.
  server.env = {{"VARO_HOST", "127.0.0.1"}, {"VARO_PORT", ""}, {"wizard_port", std::to_string(port)}};
  server.spawn();
  EXPECT_TRUE(answers_on("127.0.0.1", port)) << server.output();
}

TEST_F(Startup, BadPortStopsTheStart) {
  // A port with trailing letters makes the start fail, and the output mentions the port.
  server.env = {{"VARO_HOST", "127.0.0.1"}, {"VARO_PORT", "80a"}};
  server.spawn();
  EXPECT_NE(server.wait_exit(5000), 0);
  EXPECT_NE(server.output().find("port"), std::string::npos);
}

TEST_F(Startup, AddressInUseExitsWithStatus1) {
  unsigned short port = free_port();
  ServerProcess first(dir.path() / "First");
  // The first server holds the port, so the second finds the address in use.
  first.env = {{"VARO_HOST", "127.0.0.1"}, {"VARO_PORT", std::to_string(port)}};
  first.spawn();
  ASSERT_TRUE(answers_on("127.0.0.1", port));
  server.env = first.env;
  server.spawn();
  EXPECT_EQ(server.wait_exit(5000), 1);
}

TEST_F(Startup, UnixSocketInAMissingFolderReplacesAStaleFile) {
  fs::path sock = dir.path() / "run" / "deep" / "varo.sock";
  fs::create_directories(sock.parent_path());
  write_file_atomic(sock, "stale");
  // The spaces around the socket path are trimmed, its missing folders are created, and the stale
  // regular file there is replaced by the socket.
  server.env = {{"SOCKET_PATH", "  " + sock.string() + " "}, {"VARO_PORT", "1"}};
  server.spawn();
  bool up = false;
  // Polls until the path is a socket, not the stale file.
  for (int i = 0; i < 200 && !up; ++i) {
    struct stat st {};
    up = ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up) << server.output();
  // The socket is given 0666 permissions, read and write for every user.
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms(0666));
  // A path with port 0 makes the client connect over the Unix socket.
  HttpClient c(sock.string(), 0);
  EXPECT_EQ(c.request("GET", "/api/missing").status, 404);
  EXPECT_EQ(c.request("GET", "/").status, 200);
}

TEST_F(Startup, BlankSocketPathMeansTcp) {
  unsigned short port = free_port();
  // A socket path of spaces alone counts as unset, so the server listens on TCP.
  server.env = {{"SOCKET_PATH", "   "}, {"VARO_HOST", "127.0.0.1"}, {"VARO_PORT", std::to_string(port)}};
  server.spawn();
  EXPECT_TRUE(answers_on("127.0.0.1", port)) << server.output();
}

TEST_F(Startup, UncreatableDataFolderStopsTheStart) {
  // A regular file named blocker means no data folder can be created beneath it.
  write_file_atomic(dir.path() / "blocker", "x");
  server.env = {{"TRIM_PKGVAR", (dir.path() / "blocker" / "data").string()}, {"VARO_PORT", std::to_string(free_port())}};
  server.spawn();
  EXPECT_NE(server.wait_exit(5000), 0);
}

}  // namespace
}  // namespace vorlaine::testing

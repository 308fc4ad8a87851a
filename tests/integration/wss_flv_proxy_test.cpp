// The staged relay tool wss-flv-proxy as a program: it reads the simulated
// live relay over real WSS (a test CA made here) and serves HTTP-FLV to real
// sockets and to real ffmpeg. Its upstream side is also run in-process
// against a small plain WebSocket server, to see the request and the pings.
#include "base/fs.h"
#include "base/json.h"
#include "sim/live_relay.h"
#include "sim/tool_process.h"
#include "support/server_process.h"
#include "support/test_ca.h"
#include "tools/relay_upstream.h"
#include "webplayer_api.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Must match the hello product key set on the relay in SetUp.
constexpr const char* kProductKey = "5e1f0c3a-9b2";
// The only token the relay's hello check accepts.
constexpr const char* kToken = "sd-good";
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";
constexpr const char* kShop = "xxxxS_0000aaaa5555";          // sends standard FLV
constexpr const char* kMarket = "\xE5\xB8\x82\xE5\x9C\xBA";  // 市场

// ---------------------------------------------------------------- the tool as a child process

class ToolProcess {
 public:
  // Forks the staged program. The child sends stdout and stderr to its own log file and sets only
  // the given environment, and exits with 127 if execv fails.
  ToolProcess(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env)
      : log_(dir / ("tool-" + std::to_string(++count_) + ".log")) {
    const std::string program = std::string(VORLAINE_STAGE_DIR) + "/server/wss-flv-proxy";
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::unsetenv("VARO_CA_FILE");
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Only a process that is still running is killed and reaped. One already reaped by exited is
  // left alone.
  ~ToolProcess() {
    if (pid_ > 0 && exit_code_ == kRunning) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Reads the whole log on each call. The wait methods poll it every 20 ms.
  std::string output() const {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // True once the output holds `text`; false when the program ended or `limit` passed.
  bool wait_output(const std::string& text, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (output().find(text) != std::string::npos) return true;
      // After the exit, the log is checked once more, since the last lines may have been written
      // just before the process ended.
      if (exited(0ms)) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status once the program has ended within `limit`; -1 when it runs on.
  int wait_exit(std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      if (exited(0ms)) return exit_code_;
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  static constexpr int kRunning = -1000;
  // Non-blocking reap that caches the result. A signal gives 128 plus its number, so SIGKILL (9)
  // gives 137.
  bool exited(std::chrono::milliseconds) {
    if (exit_code_ != kRunning) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  static inline int count_ = 0;
  fs::path log_;
  pid_t pid_ = -1;
  int exit_code_ = kRunning;
};

// ---------------------------------------------------------------- one HTTP client of the tool

// GET over a raw socket; the answer's head and then body bytes as they come.
class FlvClient {
 public:
  // A positive rcvbuf shrinks the receive buffer before connect, so a client that reads nothing
  // soon fills it and lags behind.
  FlvClient(unsigned short port, const std::string& target, const std::string& method = "GET", int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    // A bare HTTP/1.1 request with no Connection header, so any closing comes from the server.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("send failed");
  }
  ~FlvClient() { ::close(fd_); }

  // Reads until the head is complete and the body holds `bytes`, or the
  // answer ended; false when it ended (or `limit` passed) first.
  bool read_until(std::size_t bytes, std::chrono::milliseconds limit = 20s) {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      // Once the head is split, each round moves the new raw bytes into body.
      if (split_head() && body.size() >= bytes) return true;
      if (ended) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or error returns false without setting ended.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returning 0 (peer closed) or an error marks the answer as ended.
      if (n <= 0) ended = true;
      else raw_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads until the server ends the answer; false when `limit` passed first.
  bool read_to_end(std::chrono::milliseconds limit = 20s) {
    // SIZE_MAX is never reached, so this returns only on the end of the answer or the time limit.
    read_until(SIZE_MAX, limit);
    return ended;
  }
  std::string header(const std::string& name) const {
    // The key needs "\r\n" before the name, so the status line never matches. The match is
    // case-sensitive, and a missing header gives "".
    const std::string key = "\r\n" + name + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }

  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool ended = false;

 private:
  bool split_head() {
    if (status != 0) {
      body += raw_;
      raw_.clear();
      return true;
    }
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    // The head keeps the last header's "\r\n", so header() also finds the end of the last value.
    head = raw_.substr(0, end + 2);
    // Characters 9–11 of "HTTP/1.1 200 OK" are the status code.
    status = std::stoi(head.substr(9, 3));
    body = raw_.substr(end + 4);
    raw_.clear();
    return true;
  }
  int fd_ = -1;
  std::string raw_;
};

// ---------------------------------------------------------------- checking a client's bytes

// Where the client's stream continues after the header chunk: `body` must be
// the relay's first media body followed by the bodies k, k+1, ... (the last
// one possibly cut off by the end of reading). k, or 0 when nothing followed
// the header; -1 when the bytes are not such a run.
long long continuation(const std::string& body, const sim::RelayConnection& record, std::size_t* last = nullptr) {
  const auto& b = record.bodies;
  if (b.empty() || !body.starts_with(*b[0])) return -1;
  std::string_view rest = std::string_view(body).substr(b[0]->size());
  if (rest.empty()) return 0;
  for (std::size_t k = 1; k < b.size(); ++k) {
    // Only as many bytes as rest holds are compared, so a short rest may match the start of a
    // longer body.
    std::string_view first = std::string_view(*b[k]).substr(0, rest.size());
    if (!rest.starts_with(first)) continue;
    std::size_t i = k;
    std::string_view left = rest;
    // Each step consumes one whole body, or only the part of it that is still left, which allows
    // for a final cut.
    while (!left.empty() && i < b.size()) {
      std::string_view piece = std::string_view(*b[i]).substr(0, left.size());
      if (!left.starts_with(piece)) break;
      left.remove_prefix(piece.size());
      ++i;
    }
    // A start k counts only if every byte of rest was matched. Otherwise the next k is tried.
    if (left.empty()) {
      if (last) *last = i - 1;
      return static_cast<long long>(k);
    }
  }
  return -1;
}

// ---------------------------------------------------------------- the relay and the tool

class WssFlvProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PKI is made in the temporary dir. The relay serves WSS with the leaf certificate, and
    // the tool trusts the CA through VARO_CA_FILE.
    pki_ = testing::make_test_pki(dir_.path());
    sim::LiveRelayOptions o;
    o.cert_file = pki_.leaf_cert.string();
    o.key_file = pki_.leaf_key.string();
    o.allow_query_in_url = true;  // the tool opens the live URL as it is, query included
    o.hello.product_key = kProductKey;
    o.hello.token_valid = [](const std::string& t) { return t == kToken; };
    // Only these three cameras pass the hello check.
    o.hello.device_known = [](const std::string& d) { return d == kLiving || d == kDoor || d == kShop; };
    o.speed = 1.0;
    o.noise_every = 3;  // text, empty, lone 0x00, 0x04 and other messages between the media
    sim::CameraProfile standard;
    standard.standard_flv = true;
    o.cameras[kShop] = standard;
    relay_ = std::make_unique<sim::LiveRelay>(o);
  }

  // Any protocol violation the relay recorded in the test fails it.
  void TearDown() override { EXPECT_EQ(relay_->violations(), Json::array()); }

  // The live address the service's own client builds for a camera of this relay.
  std::string live_url(const std::string& device_id) {
    // The URL is built with the service's own WebPlayerClient, so the tool gets the same form of
    // URL the service would hand it.
    VendorConfig config;
    config.product_key = kProductKey;
    WebPlayerClient player(config, kToken);
    const unsigned short port = relay_->port();
    Json device = {{"deviceid", device_id},
                   {"region", relay_->base_url() + "/cds/live"},
                   {"iplist", Json::array({Json{{"channelname", "720p"}, {"relayport", port}}})}};
    Json relay = {{"privateip", "127.0.0.1"}, {"relayport", port}};
    return player.build_play_url(device, relay);
  }

  // Starts the tool on `streams` (the streams file's JSON) and waits until it serves.
  std::unique_ptr<ToolProcess> start_tool(const Json& streams, std::vector<std::string> extra = {}) {
    const fs::path file = dir_.path() / "streams.json";
    // The streams file is rewritten for each start, and the tool gets a new free port.
    std::ofstream(file, std::ios::binary) << streams.dump(2);
    port_ = testing::free_port();
    std::vector<std::string> args{"--streams", file.string(),         "--host",     "127.0.0.1",
                                  "--port",    std::to_string(port_), "--idle-end", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto tool = std::make_unique<ToolProcess>(
        dir_.path(), args, std::map<std::string, std::string>{{"VARO_CA_FILE", pki_.ca_cert.string()}});
    // Waits for the ready line. On failure the tool's log is printed.
    EXPECT_TRUE(tool->wait_output("HTTP-FLV ready")) << tool->output();
    return tool;
  }

  // The relay's record of the tool's connection for `device_id`, once every
  // body the tool may have passed on is listed (three more were sent, or it ended).
  sim::RelayConnection settled(const std::string& device_id) {
    // Returns a pointer into the snapshot the predicate was given, so it is used only inside the
    // wait.
    auto find = [&](const std::vector<sim::RelayConnection>& all) -> const sim::RelayConnection* {
      for (const auto& c : all)
        if (c.device_id == device_id) return &c;
      return nullptr;
    };
    std::size_t now = 0;
    // First waits for the connection to exist, then takes its body count.
    relay_->wait_until([&](const auto& all) { return find(all) != nullptr; }, 20s);
    for (const auto& c : relay_->connections())
      if (c.device_id == device_id) now = c.bodies.size();
    // Three more bodies after that count, or the end of the connection, means everything the tool
    // passed on before is already listed.
    relay_->wait_until(
        [&](const auto& all) {
          auto c = find(all);
          return c && (c->ended || c->bodies.size() >= now + 3);
        },
        20s);
    // Returns a copy taken after the wait. An empty record follows a recorded failure.
    for (const auto& c : relay_->connections())
      if (c.device_id == device_id) return c;
    ADD_FAILURE() << "no connection for " << device_id;
    return {};
  }

  TempDir dir_;
  testing::TestPki pki_;
  std::unique_ptr<sim::LiveRelay> relay_;
  unsigned short port_ = 0;
};

TEST_F(WssFlvProxyTest, ClientsEachBeginWithTheHeaderChunkAndLateOnesGetOnlyLaterChunks) {
  const std::string url = live_url(kLiving);
  auto tool = start_tool(Json::array({Json{{"name", kMarket}, {"playUrl_wss", url}}}));
  const std::string market = std::string("/flv/") + kMarket;

  FlvClient first(port_, market);
  // 20000 body bytes, so the first client is well into the media before others join.
  ASSERT_TRUE(first.read_until(20000)) << tool->output();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "video/x-flv");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  EXPECT_EQ(first.header("Connection"), "close");
  EXPECT_EQ(first.header("Content-Length"), "");
  EXPECT_EQ(first.header("Transfer-Encoding"), "");
  // A snapshot of what the first client had before any other client connected.
  const std::string first_before_others = first.body;

  // Later clients, by percent-encoded and by raw UTF-8 name.
  FlvClient encoded(port_, "/flv/%E5%B8%82%E5%9C%BA");
  FlvClient raw(port_, market);
  for (FlvClient* c : {&encoded, &raw}) ASSERT_TRUE(c->read_until(20000)) << tool->output();
  // The first client reads 20000 more bytes, so its stream reaches past the point where the late
  // clients began.
  ASSERT_TRUE(first.read_until(first.body.size() + 20000));

  sim::RelayConnection record = settled(kLiving);
  EXPECT_GT(record.messages, record.media_messages) << "other message kinds were sent in between";
  std::size_t seen_before = 0;
  // seen_before is the index of the last body the first client had before the others joined.
  ASSERT_GE(continuation(first_before_others, record, &seen_before), 0);
  const long long first_from = continuation(first.body, record);
  EXPECT_GE(first_from, 0) << "header, then media bodies only, in order";
  for (FlvClient* c : {&encoded, &raw}) {
    EXPECT_EQ(c->status, 200);
    const long long from = continuation(c->body, record);
    // A late client gets the header, then bodies strictly after seen_before: nothing it missed is
    // replayed.
    EXPECT_GT(from, static_cast<long long>(seen_before)) << "a late client starts after what others had already";
  }
  // The relay took the URL's query as the hello.
  EXPECT_EQ(record.hello, url.substr(url.find('?') + 1)) << "the URL was opened with its query";
  EXPECT_EQ(record.origin, "") << "the tool adds no headers of its own";
}

TEST_F(WssFlvProxyTest, PathsNamesFallbacksAndLogLines) {
  const std::string door_url = live_url(kDoor);
  // attic has no URL and is skipped. The empty playUrl_wss falls back to live_ws, and of the two
  // dup entries the later one, kShop, serves /flv/dup.
  auto tool = start_tool(Json::array({
      Json{{"name", "a"}, {"playUrl_wss", live_url(kLiving)}},
      Json{{"name", kMarket}, {"playUrl_wss", ""}, {"live_ws", door_url}},
      Json{{"name", "attic"}, {"note", "no address yet"}},
      Json{{"name", "dup"}, {"playUrl_wss", live_url(kLiving)}},
      Json{{"name", "dup"}, {"playUrl_wss", live_url(kShop)}},
  }));
  ASSERT_TRUE(relay_->wait_until(
      [](const auto& all) {
        // Four upstreams with data: a, the live_ws door, and both dup entries. attic has none.
        return std::count_if(all.begin(), all.end(), [](const auto& c) { return !c.bodies.empty(); }) == 4;
      },
      20s));

  struct Case {
    std::string method, target;
    int status;
    std::string body;       // the whole 404/501 answer
    const char* device_id;  // for 200: whose header chunk begins the answer
  };
  // Paths not of the form /flv/<name> give the usage text. Unknown or skipped names give 404, and
  // POST gives 501. A trailing slash or a query still reaches camera a.
  const Case cases[] = {
      {"GET", "/flv", 404, "use /flv/<camera_name>\n", nullptr},
      {"GET", "/flv/a/b", 404, "use /flv/<camera_name>\n", nullptr},
      {"GET", "/other/x", 404, "use /flv/<camera_name>\n", nullptr},
      {"GET", "/", 404, "use /flv/<camera_name>\n", nullptr},
      {"GET", "/flv/nobody", 404, "unknown camera: nobody\n", nullptr},
      {"GET", "/flv/attic", 404, "unknown camera: attic\n", nullptr},
      {"GET", "/flv/%E6%97%A0", 404, "unknown camera: \xE6\x97\xA0\n", nullptr},
      {"POST", "/flv/a", 501, "", nullptr},
      {"GET", "/flv/a", 200, "", kLiving},
      {"GET", "/flv/a/", 200, "", kLiving},
      {"GET", "/flv/a?x=1", 200, "", kLiving},
      {"GET", "/flv/%E5%B8%82%E5%9C%BA", 200, "", kDoor},
      {"GET", std::string("/flv/") + kMarket, 200, "", kDoor},
      {"GET", "/flv/dup", 200, "", kShop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FlvClient client(port_, c.target, c.method);
    if (c.status != 200) {
      ASSERT_TRUE(client.read_to_end());
      EXPECT_EQ(client.status, c.status);
      if (c.status == 404) {
        EXPECT_EQ(client.body, c.body);
        EXPECT_EQ(client.header("Content-Type"), "") << "no further headers";
      }
    } else {
      const auto all = relay_->connections();
      const sim::RelayConnection* record = nullptr;
      for (const auto& r : all)
        if (!record && r.device_id == c.device_id) record = &r;
      ASSERT_TRUE(record && !record->bodies.empty());
      const std::string& want = *record->bodies.front();
      ASSERT_TRUE(client.read_until(want.size())) << tool->output();
      EXPECT_EQ(client.status, 200);
      EXPECT_EQ(client.body.substr(0, want.size()), want);
    }
    // Each request gives exactly one access line with method, target and status.
    EXPECT_TRUE(tool->wait_output("[http] 127.0.0.1 \"" + c.method + " " + c.target + " HTTP/1.1\" " +
                                  std::to_string(c.status) + " -\n"));
  }

  const std::string out = tool->output();
  const std::string relay_base = "wss://127.0.0.1:" + std::to_string(relay_->port()) + "/h5player/live";
  const std::string port = std::to_string(port_);
  for (const std::string& line : {
           std::string("proxy /flv/a  <=  a\n"),
           std::string("proxy /flv/") + kMarket + "  <=  " + kMarket + "\n",
           std::string("skip attic no play url\n"),
           "HTTP-FLV ready: http://127.0.0.1:" + port + "/flv/<name>\nffmpeg example:\n  ffmpeg -i http://127.0.0.1:" +
               port + "/flv/" + kMarket + " -c copy out.mp4\n",
           "[upstream] connected: " + relay_base + " ...\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // The token appears only in the live URL's query, so finding it nowhere in the log shows no
  // query was logged.
  EXPECT_EQ(out.find(kToken), std::string::npos) << "the live URL's query is never logged";
  // Each [upstream] line, up to its newline, must be free of '?'.
  for (std::size_t at = out.find("[upstream]"); at != std::string::npos; at = out.find("[upstream]", at + 1))
    EXPECT_EQ(out.substr(at, out.find('\n', at) - at).find('?'), std::string::npos) << out;

  // The tool opened each URL as given: the relay read the query as the hello.
  for (const auto& r : relay_->connections()) {
    EXPECT_EQ(r.origin, "") << "no headers of the tool's own";
    if (r.device_id == kDoor) {
      EXPECT_EQ(r.hello, door_url.substr(door_url.find('?') + 1));
    }
  }
}

TEST_F(WssFlvProxyTest, ALaggingClientIsDroppedAndItsAnswerEndsWhileTheStreamGoesOn) {
  auto tool = start_tool(Json::array({Json{{"name", "a"}, {"playUrl_wss", live_url(kLiving)}}}));
  // A 4096-byte receive buffer, so this client falls behind as soon as it stops reading.
  FlvClient slow(port_, "/flv/a", "GET", 4096);
  ASSERT_TRUE(slow.read_until(1)) << tool->output();

  // The relay floods while the client reads nothing.
  const std::size_t before = settled(kLiving).bodies.size();
  relay_->set_speed(0);
  // Waits, up to 120 s, for 20000 more bodies than the settled count while the slow client reads
  // nothing.
  ASSERT_TRUE(relay_->wait_until([&](const auto& all) { return all[0].bodies.size() >= before + 20000; }, 120s));
  relay_->set_speed(1.0);

  // Once the slow client is dropped, its answer ends after the tool's idle period (--idle-end 2 in
  // start_tool).
  ASSERT_TRUE(slow.read_to_end(60s)) << "the dropped client's answer ends after the silence";
  sim::RelayConnection record = settled(kLiving);
  std::size_t last = 0;
  ASSERT_GE(continuation(slow.body, record, &last), 0) << "what it got is an unbroken run";
  // last + 1000 < size: at least 1000 more bodies went by after the last one it got.
  EXPECT_LT(last + 1000, record.bodies.size()) << "it stopped getting data while the stream went on";

  FlvClient fresh(port_, "/flv/a");
  // A new client still gets the header chunk plus 1000 bytes, so only the slow client was cut off.
  EXPECT_TRUE(fresh.read_until(record.bodies.front()->size() + 1000)) << "the stream itself still runs";
}

TEST_F(WssFlvProxyTest, AnEndedStreamEndsItsAnswersAfterTheSilence) {
  // A close fault on kDoor's relay connection, so the upstream ends early.
  relay_->add_fault({sim::LiveFaultKind::close, kDoor, 1, 30});
  auto tool = start_tool(Json::array({Json{{"name", "door"}, {"playUrl_wss", live_url(kDoor)}}}));
  ASSERT_TRUE(tool->wait_output("[upstream] closed")) << tool->output();
  sim::RelayConnection record = settled(kDoor);
  ASSERT_EQ(record.outcome, "closed");

  FlvClient client(port_, "/flv/door");
  // After the upstream closed, a new client gets the header chunk and then the end of its answer.
  ASSERT_TRUE(client.read_to_end());
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(client.body, *record.bodies.front()) << "the header chunk, then nothing";
  EXPECT_EQ(tool->output().find("[upstream] error:"), std::string::npos) << "an orderly close is no error";
}

TEST_F(WssFlvProxyTest, FfmpegPullsTheStandardStream) {
  auto tool = start_tool(Json::array({Json{{"name", "shop"}, {"playUrl_wss", live_url(kShop)}}}));
  const std::string out = (dir_.path() / "out.flv").string();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/flv/shop";
  // ffmpeg copies 3 s of the stream into an FLV file. With -v error, any output at all means an
  // error was reported.
  auto pulled = sim::run_tool(
      {sim::ffmpeg_program(), "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-f", "flv", "-t", "3", "-y", out},
      std::chrono::seconds(120));
  ASSERT_EQ(pulled.exit_code, 0) << pulled.output << tool->output();
  EXPECT_EQ(pulled.output, "") << "no errors or warnings";

  // A second run decodes the whole file to the null muxer, to check it is playable.
  auto check = sim::run_tool({sim::ffmpeg_program(), "-nostdin", "-v", "error", "-i", out, "-f", "null", "-"},
                             std::chrono::seconds(120));
  EXPECT_EQ(check.exit_code, 0) << check.output;
  EXPECT_EQ(check.output, "");
  EXPECT_GT(fs::file_size(out), 10000u);
}

TEST_F(WssFlvProxyTest, UnusableStreamsFilesAndOptionsEndTheProgramAtStart) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: the file is missing
    std::vector<std::string> extra;
    int status;
    const char* says;
  };
  // Streams-file problems exit with 1 and a bad --port with 2. The log names the cause, and the
  // ready line never appears.
  const Case cases[] = {
      {"missing file", std::nullopt, {}, 1, "cannot read"},
      {"not JSON", std::string("[{\"name\": \"a\","), {}, 1, "not valid JSON"},
      {"not an array", std::string("{\"a\": \"wss://x\"}"), {}, 1, "array"},
      {"entry without name",
       std::string("[{\"name\": \"a\", \"live_ws\": \"wss://x\"}, {\"live_ws\": \"wss://y\"}]"),
       {},
       1,
       "entry 2 has no \"name\""},
      {"bad port", std::string("[]"), {"--port", "http"}, 2, "--port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_.path() / "streams-start.json";
    // The file name is reused, so it is removed first and the missing-file case really has no
    // file.
    fs::remove(file);
    if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
    std::vector<std::string> args{"--streams", file.string(), "--host",
                                  "127.0.0.1", "--port",      std::to_string(testing::free_port())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolProcess tool(dir_.path(), args, {});
    EXPECT_EQ(tool.wait_exit(), c.status) << tool.output();
    EXPECT_NE(tool.output().find(c.says), std::string::npos) << tool.output();
    EXPECT_EQ(tool.output().find("HTTP-FLV ready"), std::string::npos);
  }
}

// ---------------------------------------------------------------- the upstream side in-process

// A plain WebSocket server for one connection: keeps the opening request,
// counts the client's pings and sends the given messages.
class PlainWsServer {
 public:
  // Binds port 0 so the system picks a free port. The thread serves exactly one connection.
  explicit PlainWsServer(std::vector<std::pair<bool, std::string>> messages)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, messages = std::move(messages)] {
      namespace websocket = boost::beast::websocket;
      boost::system::error_code ec;
      auto socket = acceptor_.accept(ec);
      if (ec) return;
      fd_ = socket.native_handle();
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      boost::beast::flat_buffer buffer;
      boost::beast::http::request<boost::beast::http::empty_body> request;
      // The upgrade request is read by hand, so its target and headers are recorded before the
      // WebSocket handshake answers it.
      boost::beast::http::read(ws.next_layer(), buffer, request, ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        for (const auto& field : request)
          headers_.emplace(std::string(field.name_string()), std::string(field.value()));
        target_ = std::string(request.target());
      }
      // Pings reach this callback only while the stream is reading, which is why the loop below
      // keeps reading.
      ws.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_;
      });
      ws.accept(request, ec);
      for (const auto& [text, data] : messages) {
        // first in each pair chooses a text frame (true) or a binary one (false).
        ws.text(text);
        ws.write(boost::asio::buffer(data), ec);
      }
      while (!ec) {  // reading lets the pings arrive
        buffer.consume(buffer.size());
        ws.read(buffer, ec);
      }
    });
  }
  // Shutting down the acceptor ends an accept that is still waiting. Shutting down the socket ends
  // the read loop. Only then is the thread joined.
  ~PlainWsServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends a wait for a client that never came
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);          // ends the read loop; the client sees the end
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  int pings() const { return pings_; }
  std::string target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::multimap<std::string, std::string> headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the server thread sets it and the destructor reads it.
  std::atomic<int> fd_{-1};
  std::atomic<int> pings_{0};
  mutable std::mutex mutex_;
  std::string target_;
  std::multimap<std::string, std::string> headers_;
};

TEST(RelayUpstream, OpensTheUrlAsGivenPingsAndPublishesOnlyMediaBodies) {
  using namespace std::string_literals;
  // Only binary frames that start with 0x00 and carry more than that byte should come through,
  // without the 0x00. Text, empty, lone 0x00, 0x04 and 0x02 frames should not.
  PlainWsServer server({{true, "\x00not media"s},
                        {false,
                         "\x00"
                         "FLVhead"s},
                        {false, ""s},
                        {false, "\x00"s},
                        {false,
                         "\x04"
                         "control"s},
                        {false, "\x02other"s},
                        {false, "\x00tag1"s}});
  auto fanout = std::make_shared<relay::FanOut>();
  auto queue = std::make_shared<ChunkQueue>();
  // The queue is added to the fan-out before the upstream starts, so it sees the first body.
  fanout->add(queue);
  relay::UpstreamSettings settings;
  settings.ping_every = 50ms;
  // The percent-encoded colon in the query must reach the server unchanged.
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/h5player/live?a=1%3A2&token=t";
  relay::start_upstream(url, fanout, settings);

  std::vector<std::string> got;
  while (got.size() < 2) {
    auto chunk = queue->pop(20s);
    ASSERT_TRUE(chunk) << "no media body came";
    got.push_back(**chunk);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"FLVhead", "tag1"}));
  // The first media body published becomes the fan-out's header.
  EXPECT_EQ(*fanout->header(), "FLVhead");
  EXPECT_EQ(server.target(), "/h5player/live?a=1%3A2&token=t");
  std::set<std::string> names;
  for (const auto& [name, value] : server.headers()) names.insert(boost::algorithm::to_lower_copy(name));
  EXPECT_EQ(names,
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}))
      << "only the protocol's own headers";
  // Waits up to 1000 × 20 ms = 20 s for three pings at the 50 ms interval.
  for (int i = 0; i < 1000 && server.pings() < 3; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(server.pings(), 3) << "pings keep coming on the timer";
  // Nothing beyond the two media bodies was published.
  EXPECT_EQ(queue->pop(), std::nullopt);
}

}  // namespace
}  // namespace vorlaine

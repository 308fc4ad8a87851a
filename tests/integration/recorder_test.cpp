// DeviceRecorder and RecordManager against the simulated live relay over real
// WSS, writing real segment files: their content against the bodies the relay
// sent, rotation at the segment deadline, reconnects after each kind of
// failure, stops, refused or full storage, names that exist already, and
// concurrent syncs.
#include "recorder.h"
#include "base/fs.h"
#include "support/live_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using sim::LiveFault;
using sim::LiveFaultKind;
using testing::becomes_true;
using testing::joined;
using testing::LiveHarness;

using Bodies = std::vector<std::shared_ptr<const std::string>>;

// Three distinct device ids: the tests tell a camera's relay traffic apart by filtering
// connections on device_id, and the concurrent-sync test expects the status list in this order.
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";
constexpr const char* kGarden = "xxxxS_9988776655aa";

// Every segment file below `root`, in path order (date folder, then time of day).
std::vector<fs::path> segment_files(const fs::path& root) {
  std::vector<fs::path> out;
  // A root that was never created (nothing recorded yet) gives an empty list rather than iterating
  // a missing folder.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".flv") out.push_back(e.path());
  // Sorting by path is chronological because the day folders are YYYY-MM-DD and the files
  // HHMMSS.flv, both zero-padded (the regexes in the first test check this); tests take files[0]
  // as the earliest file and files.back() as the latest.
  std::sort(out.begin(), out.end());
  return out;
}

// Where a segment file lies in its connection's bodies: it must be the
// connection's header chunk (bodies[0]) followed by bodies[first..end).
struct Span {
  // Half-open range of indexes into the connection's bodies; first is at least 1 because bodies[0]
  // is the header chunk, and end is one past the last body found in the file.
  std::size_t first = 0, end = 0;
};

::testing::AssertionResult span_of(const std::string& file, const Bodies& bodies, Span& span) {
  // Every file has to begin with the whole header chunk of its connection; an empty bodies list
  // leaves nothing to compare against and fails.
  if (bodies.empty() || !file.starts_with(*bodies[0]))
    return ::testing::AssertionFailure() << "the file does not begin with the connection's header chunk";
  std::string_view rest(file);
  rest.remove_prefix(bodies[0]->size());
  // A file that holds only the header fails, so every segment must carry at least one body.
  if (rest.empty()) return ::testing::AssertionFailure() << "nothing after the header chunk";
  // Skips bodies until one matches the start of the rest, because a file opened after a rotation
  // begins partway through its connection: if bodies 1..11 went to the previous file, the search
  // stops at first = 12. If nothing matches, first equals bodies.size() and the loop below fails.
  std::size_t first = 1;
  while (first < bodies.size() && !rest.starts_with(*bodies[first])) ++first;
  std::size_t i = first;
  // From there every remaining byte must be taken up by consecutive bodies, with no gap, no repeat
  // and no partial body, since starts_with needs the whole body.
  while (!rest.empty()) {
    if (i >= bodies.size() || !rest.starts_with(*bodies[i]))
      return ::testing::AssertionFailure() << "bytes after body " << i << " are not the next body sent";
    rest.remove_prefix(bodies[i]->size());
    ++i;
  }
  // Because end is one past the last body matched, the next file of the same connection is
  // expected to have its first equal to this end.
  span = {first, i};
  return ::testing::AssertionSuccess();
}

// Today's local date in the same YYYY-MM-DD form as the recorder's day folders; localtime_r fills
// a caller-owned tm instead of shared static storage.
std::string today_folder() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reconnect backoff starts at 1 s and is capped at 2 s; tests that need other timings change
    // timing_ before calling recorder(), which passes it at creation.
    timing_.idle_tick = 5ms;  // 40 ticks: 0.2 s; 600 ticks: 3 s
    timing_.first_backoff = 1s;
    timing_.max_backoff = 2s;
  }
  void start_relay(const std::function<void(sim::LiveRelayOptions&)>& adjust = {}) {
    // Each call makes a new harness with its own relay and temporary folder, so the record root
    // and the relay's list of connections start empty; adjust changes relay options such as speed.
    harness_ = std::make_unique<LiveHarness>(adjust);
    root_ = harness_->dir() / "rec";
  }
  sim::LiveRelay& relay() { return harness_->relay(); }

  std::shared_ptr<DeviceRecorder> recorder(const std::string& id, int minutes = 10,
                                           std::shared_ptr<SegmentStorage> storage = disk_storage(),
                                           LiveSettings live = {}) {
    // Default LiveSettings have no tls, which is taken as the cue to use the harness's settings.
    if (!live.tls) live = harness_->live_settings();
    // The address callback asks the harness for a fresh live address on every call, and the second
    // callback counts finished segments.
    auto made = DeviceRecorder::create(
        id, "客厅 1", root_, minutes, [this, id] { return harness_->live_url(id); }, [this] { ++segments_done_; },
        live, std::move(storage), timing_);
    // Every recorder is kept so that TearDown stops it even when an assertion ended the test
    // early.
    recorders_.push_back(made);
    return made;
  }
  // Each call takes a fresh snapshot of info(), which lets these helpers be polled inside
  // becomes_true.
  static std::string text(const DeviceRecorder& r, const char* key) { return r.info()[key].get<std::string>(); }
  static long long number(const DeviceRecorder& r, const char* key) { return r.info()[key].get<long long>(); }

  // Relay connections of one device, in order.
  std::vector<sim::RelayConnection> connections_of(const std::string& id) {
    std::vector<sim::RelayConnection> out;
    // Keeps the relay's order, so c[0] is a camera's first connection and c[1] its reconnect.
    for (auto& c : relay().connections())
      if (c.device_id == id) out.push_back(c);
    return out;
  }

  void TearDown() override {
    // Recorders the test has already stopped are stopped a second time here.
    for (auto& r : recorders_) r->stop();
  }

  RecorderTiming timing_;
  std::unique_ptr<LiveHarness> harness_;
  fs::path root_;
  // Atomic because the segment callback can be called off the test's thread while the test reads
  // the count.
  std::atomic<int> segments_done_{0};
  std::vector<std::shared_ptr<DeviceRecorder>> recorders_;
};

TEST_F(RecorderTest, SegmentFilesHoldTheHeaderThenExactlyTheBodiesSentOnTheirConnection) {
  start_relay([](sim::LiveRelayOptions& o) { o.speed = 2; });
  // Makes the first connection close partway, so the recorder has to reconnect and write a second
  // file.
  relay().add_fault(LiveFault{LiveFaultKind::close, kLiving, 1, 30});
  auto rec = recorder(kLiving);
  rec->start();
  ASSERT_TRUE(becomes_true([&] { return text(*rec, "last_error").starts_with("连接关闭: "); })) << rec->info().dump();
  ASSERT_TRUE(becomes_true([&] {
    auto c = connections_of(kLiving);
    // Waits for the reconnect to have sent at least 40 media messages and for the recorder to be
    // recording again.
    return c.size() == 2 && c[1].media_messages >= 40 && text(*rec, "status") == "recording";
  })) << rec->info().dump();
  EXPECT_EQ(text(*rec, "last_error"), "") << "cleared by the header chunk";
  // Sent is not yet written: wait until the recorder has the first 40 bodies of the second connection.
  auto sent_before = connections_of(kLiving);
  const auto bodies_size = [](const Bodies& b, std::size_t to) { return joined(b, 1, to).size(); };
  // bytes_written leaves out header chunks (checked below), so the target is the media bodies of
  // the first connection plus the first bodies of the second.
  const auto wanted = static_cast<long long>(bodies_size(sent_before[0].bodies, 30) + bodies_size(sent_before[1].bodies, 40));
  ASSERT_TRUE(becomes_true([&] { return number(*rec, "bytes_written") >= wanted; })) << rec->info().dump();
  rec->stop();
  // Stopping the recorder must end its second relay connection, index 1.
  ASSERT_TRUE(harness_->wait_ended(1));
  EXPECT_EQ(text(*rec, "current_file"), "");

  auto files = segment_files(root_);
  // One file per connection: a 10-minute segment never reaches its deadline here, so only the
  // reconnect opened a new file.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    // The camera folder is the display name with its space turned into an underscore, then "_" and
    // the device id: "客厅 1" with id X gives "客厅_1_X".
    EXPECT_EQ(f.parent_path().parent_path(), root_ / (std::string("客厅_1_") + kLiving));
    EXPECT_TRUE(std::regex_match(f.parent_path().filename().string(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
    EXPECT_TRUE(std::regex_match(f.filename().string(), std::regex(R"(\d{6}\.flv)")));
  }
  auto sent = connections_of(kLiving);
  const std::string first = read_file(files[0]), second = read_file(files[1]);
  EXPECT_TRUE(first == joined(sent[0].bodies, 0, 30)) << "the whole first connection, nothing added";
  Span span;
  // The second file must be the second connection's header chunk followed by a contiguous run of
  // its bodies.
  ASSERT_TRUE(span_of(second, sent[1].bodies, span));
  EXPECT_EQ(span.first, 1u) << "the second connection from its first body on";
  EXPECT_GE(span.end, 40u);
  // Each file's size minus its connection's header chunk, summed over both files, has to equal the
  // counter exactly.
  EXPECT_EQ(number(*rec, "bytes_written"),
            static_cast<long long>(first.size() - sent[0].bodies[0]->size() + second.size() - sent[1].bodies[0]->size()))
      << "header chunks are not counted";
  EXPECT_EQ(number(*rec, "segments"), 2);
  // The segment callback ran once for each file closed, including the one closed by stop.
  EXPECT_EQ(segments_done_.load(), 2);
  EXPECT_EQ(text(*rec, "status"), "stopped");
}

TEST_F(RecorderTest, SegmentsRotateAtTheirDeadlineEachBeginningWithTheConnectionsHeader) {
  start_relay();
  // With a 1500 ms minute, a one-minute segment rotates every 1.5 s.
  timing_.minute = 1500ms;
  auto rec = recorder(kLiving, 1);
  rec->start();
  ASSERT_TRUE(becomes_true([&] { return number(*rec, "segments") >= 4; })) << rec->info().dump();
  rec->stop();
  ASSERT_TRUE(harness_->wait_ended(0));
  // Rotation happens within one connection: a new file does not mean a new connection.
  ASSERT_EQ(relay().connections().size(), 1u);
  const Bodies bodies = relay().connection(0).bodies;

  auto files = segment_files(root_);
  // Each segment the recorder counts has exactly one file on disk.
  ASSERT_EQ(static_cast<long long>(files.size()), number(*rec, "segments"));
  std::vector<Span> spans;
  std::size_t bytes = 0;
  for (const auto& f : files) {
    const std::string content = read_file(f);
    Span span;
    ASSERT_TRUE(span_of(content, bodies, span)) << f;
    spans.push_back(span);
    // Every file repeats the header chunk, so its size is subtracted once per file before
    // comparing with bytes_written.
    bytes += content.size() - bodies[0]->size();
  }
  // Ordering by first body instead of by file name keeps the chain check independent of how the
  // names sort.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  // Together the files hold every body once, in order: a file opened after a
  // deadline continues with the first body after it.
  EXPECT_EQ(spans.front().first, 1u);
  // For example spans [1,12) and [12,25) pass, while [1,12) followed by [13,25) leaves body 12
  // unwritten and fails.
  for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_EQ(spans[i].first, spans[i - 1].end) << "file " << i;
  EXPECT_EQ(number(*rec, "bytes_written"), static_cast<long long>(bytes));
}

TEST_F(RecorderTest, ReconnectsAfterEachKindOfFailure) {
  start_relay();
  struct Case {
    const char* name;
    std::vector<LiveFault> faults;
    const char* error;  // the recorder's last_error begins with this
  };
  // Each case adds its own fault to the shared relay; the error column is a prefix because the
  // texts go on with details.
  const Case cases[] = {
      {"dropped connection", {LiveFault{LiveFaultKind::drop, kLiving, 1, 5}}, "连接关闭: "},
      {"handshake refused", {LiveFault{LiveFaultKind::refuse, "", 1, 0, 403}}, "WebSocket handshake"},
      {"camera refused after the hello", {LiveFault{LiveFaultKind::refuse, kLiving}}, "连接关闭: code 1008"},
      {"silent stream", {LiveFault{LiveFaultKind::silent, kLiving, 1, 5}}, "上游长时间无数据，重连"},
      {"no header chunk", {LiveFault{LiveFaultKind::no_header, kLiving}}, "未收到 FLV 头，将重连"},
  };
  LiveSettings live = harness_->live_settings();
  // A 2 s wait for the header chunk keeps the no-header case quick to reach its error.
  live.header_wait = 2s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : c.faults) relay().add_fault(f);
    // The harness is shared by all cases, so connections are counted from the number present
    // before this case.
    const std::size_t before = relay().connections().size();
    auto rec = recorder(kLiving, 10, disk_storage(), live);
    rec->start();
    ASSERT_TRUE(becomes_true([&] { return text(*rec, "last_error").starts_with(c.error); })) << rec->info().dump();
    EXPECT_EQ(text(*rec, "status"), "reconnecting");
    // After the backoff: a new connection that records.
    ASSERT_TRUE(becomes_true([&] {
      auto all = relay().connections();
      // Two connections per case: the failing one and the reconnect after the backoff, which must
      // have reached the recording state with a file open.
      return all.size() >= before + 2 && all.back().media_messages >= 10 && text(*rec, "status") == "recording" &&
             text(*rec, "current_file") != "";
    })) << rec->info().dump();
    EXPECT_EQ(text(*rec, "last_error"), "");
    const auto t0 = std::chrono::steady_clock::now();
    rec->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Exactly two: no further attempt is made between a successful reconnect and the stop.
    EXPECT_EQ(relay().connections().size(), before + 2) << "one attempt per backoff";
    auto files = segment_files(root_);
    ASSERT_FALSE(files.empty());
    // Checks that the latest file starts with the FLV signature, so it holds a real header chunk.
    EXPECT_TRUE(read_file(files.back()).starts_with("FLV"));
    // Emptying the root makes files.back() in the next case that case's own file.
    fs::remove_all(root_);
  }
}

TEST_F(RecorderTest, StopDuringTheBackoffIsImmediate) {
  start_relay();
  // A 60 s backoff leaves the recorder waiting long after the first refusal, so a quick stop
  // proves the wait can be interrupted.
  timing_.first_backoff = 60s;
  relay().add_fault(LiveFault{LiveFaultKind::refuse, "", -1, 0, 403});
  auto rec = recorder(kLiving);
  rec->start();
  ASSERT_TRUE(becomes_true([&] { return text(*rec, "status") == "reconnecting"; })) << rec->info().dump();
  const auto t0 = std::chrono::steady_clock::now();
  rec->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(rec->running());
  EXPECT_EQ(text(*rec, "status"), "stopped");
  // Only the first, refused attempt reached the relay; the backoff never ran out.
  EXPECT_EQ(relay().connections().size(), 1u);
}

// The disk, except that it refuses to create segment files or to write them.
class RefusingStorage : public SegmentStorage {
 public:
  // std::errc{} stands for no error: with it as on_create, files are created on the disk, and with
  // it as on_write, writes still throw.
  RefusingStorage(std::errc on_create, std::errc on_write) : on_create_(on_create), on_write_(on_write) {}
  void make_folder(const fs::path& dir) override { disk_->make_folder(dir); }
  std::unique_ptr<SegmentFile> create(const fs::path& dir, const std::string& hhmmss) override {
    if (on_create_ != std::errc{}) throw std::system_error(std::make_error_code(on_create_), "cannot create in " + dir.string());
    // The wrapped file is created on the disk for real, so it exists while every write to it
    // fails.
    return std::make_unique<File>(disk_->create(dir, hhmmss), on_write_);
  }

 private:
  class File : public SegmentFile {
   public:
    File(std::unique_ptr<SegmentFile> file, std::errc error) : file_(std::move(file)), error_(error) {}
    const fs::path& path() const override { return file_->path(); }
    void write(std::string_view) override {
      throw std::system_error(std::make_error_code(error_), "cannot write " + path().string());
    }
    // flush and close go to the real file, so a file whose writes were refused is still closed.
    void flush() override { file_->flush(); }
    void close() noexcept override { file_->close(); }

   private:
    std::unique_ptr<SegmentFile> file_;
    std::errc error_;
  };
  std::shared_ptr<SegmentStorage> disk_ = disk_storage();
  std::errc on_create_, on_write_;
};

TEST_F(RecorderTest, StorageFailuresGiveTheirTextAndTheRecorderGoesOn) {
  start_relay();
  // A fixed 200 ms backoff lets several failed attempts pass within the polling time.
  timing_.first_backoff = 200ms;
  timing_.max_backoff = 200ms;
  struct Case {
    const char* name;
    std::errc on_create, on_write;
    std::function<bool(const std::string&)> expected;
  };
  // The expected permission text names the record folder itself, which is why it is built from the
  // harness's folder.
  const std::string permission_text =
      "无写权限 " + (harness_->dir() / "rec").string() +
      "。请改用应用共享目录 varo/recordings，或到飞牛「应用设置 → 授权目录」添加目标文件夹。";
  const Case cases[] = {
      {"folder not writable", std::errc::permission_denied, std::errc::no_space_on_device,
       [&](const std::string& e) { return e == permission_text; }},
      {"disk full", std::errc{}, std::errc::no_space_on_device,
       [](const std::string& e) { return e.find("No space left on device") != std::string::npos && !e.starts_with("无写权限"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = relay().connections().size();
    auto rec = recorder(kLiving, 10, std::make_shared<RefusingStorage>(c.on_create, c.on_write));
    rec->start();
    ASSERT_TRUE(becomes_true([&] { return c.expected(text(*rec, "last_error")); })) << rec->info().dump();
    // It keeps trying, each attempt with a connection of its own.
    ASSERT_TRUE(becomes_true([&] { return relay().connections().size() >= before + 3; }));
    // No write succeeded, so nothing counts as written.
    EXPECT_EQ(number(*rec, "bytes_written"), 0);
    rec->stop();
    EXPECT_EQ(text(*rec, "status"), "stopped");
    EXPECT_EQ(text(*rec, "current_file"), "");
  }
}

TEST_F(RecorderTest, AnExistingSegmentFileIsNeverOverwritten) {
  start_relay();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Near midnight the next 30 seconds would cross into tomorrow's folder, while the taken names
  // are made in today's.
  if (tm.tm_hour == 23 && tm.tm_min == 59) GTEST_SKIP() << "too close to midnight";
  // The names of the next 30 seconds are taken, as after a clock set back.
  const fs::path day = root_ / (std::string("客厅_1_") + kDoor) / today_folder();
  fs::create_directories(day);
  std::map<fs::path, std::string> earlier;
  // Takes the names of the next 30 seconds, one file per second from now to now+29, each with
  // content of its own to compare afterwards.
  for (int s = 0; s < 30; ++s) {
    std::time_t t = now + s;
    localtime_r(&t, &tm);
    char name[16];
    std::strftime(name, sizeof name, "%H%M%S.flv", &tm);
    earlier[day / name] = "earlier run " + std::to_string(s);
    write_file_atomic(day / name, earlier[day / name]);
  }
  auto rec = recorder(kDoor);
  rec->start();
  ASSERT_TRUE(becomes_true([&] { return number(*rec, "bytes_written") > 0; })) << rec->info().dump();
  const fs::path current = text(*rec, "current_file");
  rec->stop();
  EXPECT_EQ(current.parent_path(), day);
  // The recorder chose a name that was not taken, in today's folder.
  EXPECT_EQ(earlier.count(current), 0u) << current;
  for (const auto& [path, content] : earlier) EXPECT_EQ(read_file(path), content) << path;
  EXPECT_TRUE(read_file(current).starts_with("FLV"));
  // The taken files plus the recorder's one new file, and nothing else.
  EXPECT_EQ(segment_files(root_).size(), earlier.size() + 1);
}

TEST_F(RecorderTest, ConcurrentSyncsNeverMakeTwoRecordersForOneCamera) {
  start_relay();
  RecordManager manager(harness_->live_settings(), disk_storage(), timing_);
  // Destroying this at the end of the scope stops all recorders even when an assertion ends the
  // test early.
  struct StopAll {
    RecordManager& manager;
    ~StopAll() { manager.stop_all(); }
  } stop_all{manager};
  const std::vector<std::string> ids = {kLiving, kDoor, kGarden};
  Json settings = Json::object();
  settings["record_dir"] = root_.string();
  settings["storage_gb"] = 100;
  settings["selected_device_ids"] = ids;
  manager.configure(settings, [this](const std::string& id) { return harness_->live_url(id); }, nullptr);

  std::vector<std::thread> callers;
  // Four threads each call sync five times, 20 syncs in all, racing to create recorders for the
  // same three cameras.
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) manager.sync();
    });
  for (auto& t : callers) t.join();

  Json status = manager.status();
  ASSERT_EQ(status["cameras"].size(), ids.size());
  // The status lists the cameras in the order of selected_device_ids.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(status["cameras"][i]["deviceId"], ids[i]);
  ASSERT_TRUE(becomes_true([&] {
    Json s = manager.status();
    for (const auto& c : s["cameras"])
      if (c["status"] != "recording") return false;
    return true;
  })) << manager.status().dump();
  // One connection per camera: a second recorder would hold a second one.
  for (const auto& id : ids) {
    auto all = connections_of(id);
    EXPECT_EQ(all.size(), 1u) << id;
    // Exactly one connection per camera and that one still open, so no second recorder ever
    // connected.
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& c) { return !c.ended; }), 1) << id;
  }
  manager.stop_all();
  // Connections 0 to 2 are one per camera; stop_all must end each of them.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_TRUE(harness_->wait_ended(i));
  EXPECT_EQ(manager.status()["cameras"].size(), 0u);
}

}  // namespace
}  // namespace vorlaine

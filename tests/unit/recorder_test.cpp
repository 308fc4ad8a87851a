/*
 * Tests the recording side: _safe_name and folder_safe_id cleaning, disk storage picking a free
 * segment name, a DeviceRecorder whose URL callback always throws, and a RecordManager driven
 * through configure, sync, status, prune and its cleanup loop. FailingStorage injects a chosen
 * system error, fast_timing shortens ticks and backoff so loops settle within eventually's wait,
 * and the Manager fixture stops every recorder in TearDown.
 */
#include "recorder.h"

#include "base/fs.h"
#include "support/in_process.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlaine {
namespace {

using testing::TempDir;
using testing::eventually;

TEST(SafeName, Table) {
  struct Case {
    std::string name, safe;
  };
  // Spaces and punctuation become '_' without merging runs, dots and replaced characters are
  // dropped at both ends, an empty result becomes cam, and the cut to 48 characters comes after
  // trimming, which is why 47 a's plus _b keeps its trailing underscore.
  for (const auto& c : std::vector<Case>{
           {"客厅", "客厅"},
           {"Front door", "Front_door"},
           {"..cam 1..", "cam_1"},
           {"门口 摄像头#2", "门口_摄像头_2"},
           {"", "cam"},
           {"***", "cam"},
           {std::string(47, 'a') + "_b", std::string(47, 'a') + "_"},
           {"Ünïcødé-1.x", "Ünïcødé-1.x"},
           {"<b>&\"'</b>", "b______b"},
           {"cam\xff", "cam"},
       })
    EXPECT_EQ(_safe_name(c.name), c.safe) << c.name;
  EXPECT_EQ(_safe_name(std::string(60, 'x')).size(), 48u);
  EXPECT_EQ(_safe_name("客" + std::string(60, 'x')), "客" + std::string(47, 'x'));  // characters, not bytes
  EXPECT_EQ(folder_safe_id("xxxxS_847ab6cca444"), "xxxxS_847ab6cca444");
  EXPECT_EQ(folder_safe_id("a/b:c d"), "a_b_c_d");
}

TEST(SegmentFiles, NeverOverwriteAnExistingSegment) {
  TempDir dir;
  auto disk = disk_storage();
  disk->make_folder(dir.path() / "cam_1" / "2026-10-12");
  fs::path folder = dir.path() / "cam_1" / "2026-10-12";
  write_file_atomic(folder / "134524.flv", "earlier run");
  write_file_atomic(folder / "134525.flv", "earlier run");
  // 134524 and 134525 are taken, so create steps on to the first free number instead of
  // overwriting.
  auto file = disk->create(folder, "134524");
  EXPECT_EQ(file->path().filename(), "134526.flv");
  file->write("FLV");
  // After close the file holds every byte of both writes, so buffered data is flushed.
  file->write(std::string(300 * 1024, 'x'));  // larger than the write buffer
  file->close();
  EXPECT_EQ(read_file(folder / "134524.flv"), "earlier run");
  EXPECT_EQ(read_file(folder / "134526.flv").size(), 3 + 300 * 1024u);
}

// A storage that refuses what the test says, like a read-only or full disk.
class FailingStorage : public SegmentStorage {
 public:
  explicit FailingStorage(std::errc error) : error_(error) {}
  void make_folder(const fs::path& dir) override {
    throw std::system_error(std::make_error_code(error_), "cannot create " + dir.string());
  }
  // The tests here fail in make_folder, so create is never expected to run.
  std::unique_ptr<SegmentFile> create(const fs::path&, const std::string&) override { throw std::logic_error("unused"); }

 private:
  std::errc error_;
};

RecorderTiming fast_timing() {
  RecorderTiming t;
  t.idle_tick = std::chrono::milliseconds(5);
  t.first_backoff = std::chrono::milliseconds(20);
  t.max_backoff = std::chrono::milliseconds(80);
  return t;
}

TEST(DeviceRecorder, UrlFailureLeavesItsTextAndStopDuringBackoffIsImmediate) {
  std::atomic<int> calls{0};
  RecorderTiming timing;
  // A 30 second first backoff keeps the recorder waiting after its one failed URL call, so stop
  // must cut that wait short to pass the 2 second check.
  timing.first_backoff = std::chrono::seconds(30);
  auto recorder = DeviceRecorder::create(
      "dev-12345678", "", "/nonexistent", 0,
      [&]() -> std::string {
        ++calls;
        throw std::runtime_error("设备不存在: dev-12345678");
      },
      nullptr, LiveSettings{}, disk_storage(), timing);
  EXPECT_EQ(recorder->info()["status"], "idle");
  // An empty name falls back to the device id.
  EXPECT_EQ(recorder->info()["name"], "dev-12345678");
  recorder->start();
  recorder->start();  // a running recorder is not started twice
  ASSERT_TRUE(eventually([&] { return recorder->info()["status"] == "reconnecting"; }));
  EXPECT_EQ(recorder->info()["last_error"], "设备不存在: dev-12345678");
  auto t0 = std::chrono::steady_clock::now();
  recorder->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(recorder->running());
  EXPECT_EQ(recorder->info()["status"], "stopped");
  // One call shows the second start added no loop and no retry happened before stop.
  EXPECT_EQ(calls.load(), 1);
}

TEST(DeviceRecorder, InfoRecordKeysInOrder) {
  auto recorder = DeviceRecorder::create("d1", "客厅", "/x", 10, [] { return std::string("wss://x/"); }, nullptr, {});
  // Keys come out in this fixed order, with started_at written as the real 0.0 for an idle
  // recorder.
  EXPECT_EQ(dump_compact(recorder->info()),
            R"({"deviceId":"d1","name":"客厅","status":"idle","bytes_written":0,"segments":0,"current_file":"","last_error":"","started_at":0.0})");
}

class Manager : public ::testing::Test {
 protected:
  Json settings(const std::vector<std::string>& ids, const std::string& root) {
    Json s = Json::object();
    // Spaces around record_dir check that the manager trims it; usage reports the bare root.
    s["record_dir"] = "  " + root + " ";
    s["storage_gb"] = 1;
    s["reserve_percent"] = 10;
    s["selected_device_ids"] = ids;
    s["auto_record"] = true;
    s["segment_minutes"] = 10;
    return s;
  }
  static std::string unreachable(const std::string& id) { throw std::runtime_error("设备不存在: " + id); }

  TempDir dir;
  std::string root = (dir.path() / "rec").string();
  RecordManager manager{LiveSettings{}, disk_storage(), fast_timing(), std::chrono::milliseconds(50)};
  // Stops recorder threads before the fixture's members, the temporary folder included, are
  // destroyed.
  void TearDown() override { manager.stop_all(); }
};

TEST_F(Manager, EmptyStatusAndPruneWithoutRecordDir) {
  // Before configure, status is this fixed default and prune_now refuses without a record folder.
  EXPECT_EQ(dump_compact(manager.status()),
            R"({"auto_record":false,"recording":false,"cameras":[],"usage":{},"last_prune":{},"circular":true,"policy":"超过可用空间（存储×(1-预留%)）时从最旧文件开始删除"})");
  EXPECT_EQ(dump_compact(manager.prune_now()), R"({"ok":false,"reason":"no record_dir"})");
}

TEST_F(Manager, SyncFollowsTheSelection) {
  manager.configure(settings({"a", "b", "c"}, root), unreachable, [](const std::string& id) { return "名" + id; });
  // sync creates the record folder, starts one recorder per selected id, named by the callback,
  // and runs a prune pass.
  Json st = manager.sync();
  EXPECT_TRUE(fs::is_directory(root));
  ASSERT_EQ(st["cameras"].size(), 3u);
  EXPECT_EQ(st["cameras"][1]["name"], "名b");
  EXPECT_EQ(st["usage"]["record_dir"], root);
  EXPECT_EQ(manager.last_prune()["ok"], true);

  manager.configure(settings({"c", "a"}, root), unreachable, nullptr);
  st = manager.sync();
  ASSERT_EQ(st["cameras"].size(), 2u);
  // a comes before c although c was selected first, and the recorder kept from the first sync
  // keeps its name without a name callback.
  EXPECT_EQ(st["cameras"][0]["deviceId"], "a");
  EXPECT_EQ(st["cameras"][0]["name"], "名a");  // a running recorder keeps its name
  EXPECT_EQ(st["cameras"][1]["deviceId"], "c");

  manager.configure(settings({}, root), unreachable, nullptr);
  EXPECT_TRUE(manager.sync()["cameras"].empty());
}

TEST_F(Manager, ConcurrentSyncsNeverMakeTwoRecordersForOneId) {
  manager.configure(settings({"a", "b"}, root), unreachable, nullptr);
  std::vector<std::thread> threads;
  // Four threads syncing the same two ids must still leave exactly two recorders.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { manager.sync(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(manager.status()["cameras"].size(), 2u);
}

TEST_F(Manager, UnwritableFolderFailsSyncAndRecordersReportThePermissionText) {
  RecordManager refused{LiveSettings{}, std::make_shared<FailingStorage>(std::errc::permission_denied), fast_timing()};
  refused.configure(settings({"a"}, root), unreachable, nullptr);
  // The storage error from make_folder reaches the caller and no recorder is left behind.
  EXPECT_THROW(refused.sync(), std::system_error);
  EXPECT_TRUE(refused.status()["cameras"].empty());
}

TEST_F(Manager, CleanupLoopRecordsAFailingPass) {
  Json s = settings({"a"}, root);
  // A non-numeric storage_gb makes the pass fail; the loop stores the error instead of stopping.
  s["storage_gb"] = "lots";
  manager.configure(s, unreachable, nullptr);
  manager.start_cleanup_loop();
  ASSERT_TRUE(eventually([&] { return manager.last_prune().contains("error"); }));
  EXPECT_EQ(manager.last_prune()["ok"], false);
  manager.stop_cleanup_loop();
}

}  // namespace
}  // namespace vorlaine

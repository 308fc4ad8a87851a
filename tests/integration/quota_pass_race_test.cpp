// A quota pass that runs while a recorder creates its next segment (another
// camera's segment closing at that moment, say) must leave the new file
// alone: it is being written from its creation on, even before the recorder
// names it as its current file, and a pass over a tiny quota deletes
// everything else it may.
#include "recorder.h"

#include "base/fs.h"
#include "support/live_harness.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";
constexpr const char* kGarden = "xxxxS_9988776655aa";

// The disk, where a quota pass follows every segment creation at once.
class PassOnCreate : public SegmentStorage {
 public:
  std::function<void()> pass;
  std::mutex mutex;
  int created = 0;
  std::vector<fs::path> gone;  // new segments the pass deleted
  std::vector<std::thread> passes;

  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex);
      all.swap(passes);
    }
    for (auto& t : all) t.join();
  }

  void make_folder(const fs::path& dir) override { disk_->make_folder(dir); }
  std::unique_ptr<SegmentFile> create(const fs::path& dir, const std::string& hhmmss) override {
    auto file = disk_->create(dir, hhmmss);
    // The pass runs on a thread of its own; it is given a moment to end
    // before the recorder goes on (a pass that waits for the creation to be
    // complete ends later).
    if (pass) {
      auto done = std::make_shared<std::promise<void>>();
      auto ended = done->get_future();
      {
        std::lock_guard lock(mutex);
        passes.emplace_back([run = pass, done] {
          run();
          done->set_value();
        });
      }
      ended.wait_for(300ms);
    }
    std::lock_guard lock(mutex);
    ++created;
    std::error_code ec;
    if (!fs::exists(file->path(), ec)) gone.push_back(file->path());
    return file;
  }

 private:
  std::shared_ptr<SegmentStorage> disk_ = disk_storage();
};

TEST(QuotaPass, NeverDeletesASegmentThatIsBeingCreated) {
  testing::LiveHarness harness([](sim::LiveRelayOptions& o) { o.speed = 4; });
  auto storage = std::make_shared<PassOnCreate>();
  RecorderTiming timing;
  timing.idle_tick = 5ms;
  timing.first_backoff = 50ms;
  timing.max_backoff = 200ms;
  timing.minute = 400ms;  // a new segment every 0.4 s
  RecordManager manager(harness.live_settings(), storage, timing, std::chrono::hours(1));
  struct StopAll {
    RecordManager& manager;
    PassOnCreate& storage;
    ~StopAll() {
      manager.stop_all();
      storage.join();
    }
  } stop_all{manager, *storage};
  storage->pass = [&manager] { manager.prune_now(); };

  // A quota of a few bytes: the header chunks of the files being written exceed it.
  Json settings = Json::object();
  settings["record_dir"] = (harness.dir() / "rec").string();
  settings["storage_gb"] = 1e-8;
  settings["reserve_percent"] = 10;
  settings["selected_device_ids"] = Json::array({kLiving, kDoor, kGarden});
  settings["segment_minutes"] = 1;
  manager.configure(settings, [&harness](const std::string& id) { return harness.live_url(id); }, nullptr);
  manager.sync();
  ASSERT_TRUE(testing::becomes_true([&] {
    std::lock_guard lock(storage->mutex);
    return storage->created >= 15;
  }));
  manager.stop_all();
  storage->join();

  std::lock_guard lock(storage->mutex);
  EXPECT_TRUE(storage->gone.empty()) << storage->gone.size() << " of " << storage->created
                                     << " new segments were deleted while being created, the first "
                                     << storage->gone.front();
}

}  // namespace
}  // namespace vorlaine

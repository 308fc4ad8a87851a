// Recording cameras around the clock into the recording tree:
//   <record_dir>/<safe name>_<device id>/<YYYY-MM-DD>/<HHMMSS>.flv
//
// DeviceRecorder records one camera on a thread of its own ("rec-" and the
// end of the device id): each attempt gets a fresh live URL, opens its own
// StreamProxy, writes the header chunk and the media bodies into segment
// files cut at the segment deadline, and after a failure waits 2, 4, ... 60 s
// (cut short by a stop) before the next attempt.
//   Thread-safety: all public members may be called from any thread. The
//   fields other threads read (status, last error, current file, counters,
//   record_dir, segment_minutes) sit behind a small per-recorder lock or are
//   atomic. A segment file is written and closed only by the recorder's
//   thread, or by stop() after that thread has ended.
//
// RecordManager holds one recorder per selected camera, the storage-cleanup
// thread ("storage-loop") and the quota passes.
//   Thread-safety: all public members may be called from any thread. The
//   manager lock guards the settings copy and the recorder map and is held
//   only for copies and map changes; the quota-pass lock is taken before it,
//   never inside it; no recorder is waited for while the manager lock is held.
//   A quota pass never overlaps the creation of a segment: recorders create
//   and name each new file holding the manager's creation gate shared, and a
//   pass holds it alone from taking the names of the files being written to
//   its last deletion, so a new file is either protected or not there yet.
//   The gate is taken after the quota-pass lock and before the manager lock
//   and the recorders' field locks.
#pragma once

#include "base/json.h"
#include "flv_proxy.h"
#include "segment_files.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlaine {

// Folder-safe display name: Unicode letters and digits, "-", "_" and "." kept,
// everything else "_"; "." and "_" trimmed at both ends; "cam" when nothing
// is left; at most 48 characters.
std::string _safe_name(const std::string& name);

// The device id with every character other than a letter, digit, "-", "_"
// or "." (ASCII) replaced by "_".
std::string folder_safe_id(const std::string& device_id);

struct RecorderTiming {
  std::chrono::milliseconds idle_tick{50};
  std::chrono::milliseconds first_backoff{2000};
  std::chrono::milliseconds max_backoff{60000};
  std::chrono::milliseconds stop_wait{5000};
  // The length of one minute of segment_minutes; shorter only in tests that
  // need segment deadlines within seconds.
  std::chrono::milliseconds minute{60000};
};

class DeviceRecorder : public std::enable_shared_from_this<DeviceRecorder> {
 public:
  using UrlFactory = std::function<std::string()>;
  using SegmentDone = std::function<void()>;

  static std::shared_ptr<DeviceRecorder> create(std::string device_id, std::string device_name, fs::path record_dir,
                                                int segment_minutes, UrlFactory play_url_factory,
                                                SegmentDone on_segment_done, LiveSettings live,
                                                std::shared_ptr<SegmentStorage> storage = disk_storage(),
                                                RecorderTiming timing = {},
                                                std::shared_ptr<std::shared_mutex> creation_gate = nullptr);

  const std::string device_id;
  const std::string device_name;

  void start();
  // Stops the recorder; returns after at most about 5 s.
  void stop();
  bool running() const { return running_; }

  Json info() const;
  std::optional<fs::path> current_path() const;
  void set_record_dir(fs::path dir);
  void set_segment_minutes(int minutes);

 private:
  DeviceRecorder(std::string id, std::string name, fs::path dir, int minutes, UrlFactory factory, SegmentDone done,
                 LiveSettings live, std::shared_ptr<SegmentStorage> storage, RecorderTiming timing,
                 std::shared_ptr<std::shared_mutex> creation_gate);
  void run();
  bool attempt(std::shared_ptr<StreamProxy>& proxy, std::shared_ptr<ChunkQueue>& queue);
  void open_segment(const std::string& header);
  void close_segment();
  void write_chunk(const std::string& chunk, bool count);
  std::string failure_text(const std::exception& e) const;
  bool wait_for_stop(std::chrono::milliseconds wait);
  void set_status(const char* status);

  const UrlFactory play_url_factory_;
  const SegmentDone on_segment_done_;
  const LiveSettings live_;
  const std::shared_ptr<SegmentStorage> storage_;
  const RecorderTiming timing_;
  const std::shared_ptr<std::shared_mutex> creation_gate_;  // held shared while a segment is created and named

  mutable std::mutex fields_;  // status, last_error, current_path, record_dir, segment_minutes
  std::string status_ = "idle";
  std::string last_error_;
  std::optional<fs::path> current_path_;
  fs::path record_dir_;
  int segment_minutes_;
  double started_at_ = 0.0;
  std::atomic<long long> bytes_written_{0};
  std::atomic<long long> segments_{0};

  std::unique_ptr<SegmentFile> file_;  // the recorder's thread only (or stop() after it ended)

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_requested_ = false;
  std::atomic<bool> running_{false};
};

class RecordManager {
 public:
  using PlayUrlFn = std::function<std::string(const std::string& device_id)>;
  using NameFn = std::function<std::string(const std::string& device_id)>;

  explicit RecordManager(LiveSettings live, std::shared_ptr<SegmentStorage> storage = disk_storage(),
                         RecorderTiming timing = {}, std::chrono::milliseconds cleanup_interval = std::chrono::seconds(60));

  ~RecordManager();  // ends the cleanup loop
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  void configure(const Json& settings, PlayUrlFn play_url, NameFn name);
  // The quota pass every cleanup interval on a thread of its own. Stopping
  // waits for a pass under way, so the manager may be destroyed right after.
  void start_cleanup_loop();
  void stop_cleanup_loop();
  std::vector<fs::path> protect_paths() const;
  Json prune_now();
  Json sync();
  void stop_all();
  Json status() const;
  Json last_prune() const;

 private:
  const LiveSettings live_;
  const std::shared_ptr<SegmentStorage> storage_;
  const RecorderTiming timing_;
  const std::chrono::milliseconds cleanup_interval_;

  mutable std::mutex lock_;  // settings copy, recorder map, functions, last_prune
  Json settings_ = Json::object();
  std::vector<std::pair<std::string, std::shared_ptr<DeviceRecorder>>> recorders_;
  PlayUrlFn play_url_;
  NameFn name_;
  Json last_prune_ = Json::object();

  std::mutex quota_lock_;
  const std::shared_ptr<std::shared_mutex> creation_gate_ = std::make_shared<std::shared_mutex>();

  std::mutex cleanup_control_;  // serialises start and stop of the loop
  std::thread cleanup_thread_;
  std::mutex cleanup_mutex_;
  std::condition_variable cleanup_cv_;
  bool cleanup_stop_ = false;
};

}  // namespace vorlaine

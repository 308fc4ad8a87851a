/*
 * Records camera streams into segment files and keeps the recording tree within its storage quota.
 * RecordManager keeps a copy of the settings from configure(); sync() turns it into one
 * DeviceRecorder per selected device id and stops those no longer selected. Each recorder's thread
 * repeatedly runs attempt(), which moves chunks from a StreamProxy queue into SegmentFile objects
 * from the shared SegmentStorage, cutting a new file at every segment deadline and backing off
 * after failures. Closing a segment calls back into prune_now(), which, like the cleanup loop,
 * runs enforce_quota while holding the creation gate alone and protecting the files recorders are
 * writing. The name helpers at the top build the per-camera folder names.
 */
#include "recorder.h"

#include "base/fs.h"
#include "base/log.h"
#include "base/utf16.h"
#include "storage_loop.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <clocale>
#include <ctime>
#include <cwctype>
#include <set>
#include <system_error>
#include <thread>

#ifndef _WIN32
#include <locale.h>
#include <pthread.h>
#endif

namespace vorlaine {
namespace {

// The segment file is flushed each time the recorder's running byte count passes a multiple of 2
// MiB.
constexpr std::uint64_t kFlushEvery = 2 * 1024 * 1024;

// Decodes UTF-8; a malformed byte stands for itself (as U+FFFD-like filler).
std::u32string utf8_decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's high bits: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
    // 4; any other lead byte gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // An invalid lead byte or a sequence cut off at the end yields U+FFFD and moves on by one
    // byte, so the rest of the string still decodes.
    if (len == 0 || i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Keeps the lead byte's payload bits (mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes), then
    // appends six bits per following byte: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string utf8_encode(const std::u32string& s) {
  std::string out;
  // Re-encodes through append_utf8, so _safe_name returns UTF-8 again.
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

// Unicode letters and digits (general categories L and N).
bool letter_or_digit(char32_t cp) {
  // ASCII goes through isalnum; U+FFFD from a malformed byte never counts, so it becomes "_".
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0;
  if (cp == 0xFFFD) return false;
#ifdef _WIN32
  // On Windows only Basic Multilingual Plane code points are tested; anything above counts as
  // neither letter nor digit.
  return cp <= 0xFFFF && std::iswalnum(static_cast<wint_t>(cp));
#else
  // Looked up once and kept for the life of the process; a null result selects the fallback below.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8) return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
  // Without a UTF-8 locale: the CJK blocks and everything beyond Latin-1 punctuation.
  return (cp >= 0x3400 && cp <= 0x9FFF) || cp >= 0xC0;
#endif
}

// Seconds since the Unix epoch as a double, kept as started_at in info().
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void name_this_thread(const std::string& name) {
#ifndef _WIN32
  // Names are cut to 15 characters, the pthread limit on Linux; on Windows the thread keeps no
  // name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

std::tm local_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// 0 means unset and becomes 10; every other value is clamped to 1..1,000,000, so -5 gives 1.
int normalised_minutes(long long minutes) {
  if (minutes == 0) minutes = 10;
  return static_cast<int>(std::clamp<long long>(minutes, 1, 1000000));
}

int minutes_from(const Json& settings) {
  const Json& v = settings.contains("segment_minutes") ? settings["segment_minutes"] : Json();
  // A missing or non-numeric value counts as 0 and so becomes 10; fractions are truncated, 2.7
  // giving 2.
  long long m = v.is_number() ? static_cast<long long>(v.get<double>()) : 0;
  return normalised_minutes(m);
}

// Non-strings give ""; ASCII whitespace is cut at both ends.
std::string trimmed_text(const Json& v) {
  if (!v.is_string()) return "";
  std::string s = v.get<std::string>();
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A missing key and an explicit null both yield the fallback.
Json member_or(const Json& settings, const char* key, const Json& fallback) {
  return settings.contains(key) && !settings[key].is_null() ? settings[key] : fallback;
}

// The failure of one connection attempt; its message becomes last_error after run() catches it.
struct AttemptFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::string _safe_name(const std::string& name) {
  // Works on code points, so a multi-byte character counts once toward the 48 limit and is never
  // split: "Front door!" becomes "Front_door_" and then, trimmed, "Front_door".
  std::u32string s = utf8_decode(name.empty() ? std::string("cam") : name);
  for (auto& cp : s)
    if (!letter_or_digit(cp) && cp != U'-' && cp != U'_' && cp != U'.') cp = U'_';
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == U'.' || s[a] == U'_')) ++a;
  while (b > a && (s[b - 1] == U'.' || s[b - 1] == U'_')) --b;
  s = s.substr(a, b - a);
  if (s.empty()) s = U"cam";
  if (s.size() > 48) s.resize(48);
  return utf8_encode(s);
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character is tested and replaced on its
// own.
std::string folder_safe_id(const std::string& device_id) {
  std::string out = device_id;
  for (auto& c : out)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
  return out;
}

// ---- DeviceRecorder -----------------------------------------------------------

std::shared_ptr<DeviceRecorder> DeviceRecorder::create(std::string device_id, std::string device_name, fs::path record_dir,
                                                       int segment_minutes, UrlFactory factory, SegmentDone done,
                                                       LiveSettings live, std::shared_ptr<SegmentStorage> storage,
                                                       RecorderTiming timing,
                                                       std::shared_ptr<std::shared_mutex> creation_gate) {
  // Construction goes through create so every recorder is owned by a shared_ptr, which start()
  // needs for shared_from_this.
  return std::shared_ptr<DeviceRecorder>(new DeviceRecorder(std::move(device_id), std::move(device_name),
                                                            std::move(record_dir), segment_minutes, std::move(factory),
                                                            std::move(done), std::move(live), std::move(storage), timing,
                                                            std::move(creation_gate)));
}

// An empty display name falls back to the device id; minutes get the same normalisation as
// set_segment_minutes.
DeviceRecorder::DeviceRecorder(std::string id, std::string name, fs::path dir, int minutes, UrlFactory factory,
                               SegmentDone done, LiveSettings live, std::shared_ptr<SegmentStorage> storage,
                               RecorderTiming timing, std::shared_ptr<std::shared_mutex> creation_gate)
    : device_id(std::move(id)),
      device_name(name.empty() ? device_id : std::move(name)),
      play_url_factory_(std::move(factory)),
      on_segment_done_(std::move(done)),
      live_(std::move(live)),
      storage_(std::move(storage)),
      timing_(timing),
      creation_gate_(std::move(creation_gate)),
      record_dir_(std::move(dir)),
      segment_minutes_(normalised_minutes(minutes)) {}

void DeviceRecorder::set_status(const char* status) {
  std::lock_guard lock(fields_);
  status_ = status;
}

Json DeviceRecorder::info() const {
  std::lock_guard lock(fields_);
  Json j = Json::object();
  j["deviceId"] = device_id;
  j["name"] = device_name;
  j["status"] = status_;
  j["bytes_written"] = bytes_written_.load();
  j["segments"] = segments_.load();
  j["current_file"] = current_path_ ? path_utf8(*current_path_) : "";
  j["last_error"] = last_error_;
  j["started_at"] = started_at_;
  return j;
}

std::optional<fs::path> DeviceRecorder::current_path() const {
  std::lock_guard lock(fields_);
  return current_path_;
}

void DeviceRecorder::set_record_dir(fs::path dir) {
  std::lock_guard lock(fields_);
  record_dir_ = std::move(dir);
}

void DeviceRecorder::set_segment_minutes(int minutes) {
  std::lock_guard lock(fields_);
  segment_minutes_ = normalised_minutes(minutes);
}

void DeviceRecorder::start() {
  // A second start while the thread runs does nothing.
  if (running_.exchange(true)) return;
  {
    std::lock_guard lock(stop_mutex_);
    // Cleared so a recorder stopped earlier can run again.
    stop_requested_ = false;
  }
  std::string tail = device_id.size() > 8 ? device_id.substr(device_id.size() - 8) : device_id;
  // The thread holds a shared_ptr to the recorder, keeping it alive until run() returns; "rec-"
  // plus at most 8 characters stays within the 15-character name limit.
  std::thread([self = shared_from_this(), name = "rec-" + tail] {
    name_this_thread(name);
    self->run();
  }).detach();
}

bool DeviceRecorder::wait_for_stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(stop_mutex_);
  // True when a stop was requested within the wait; a zero wait just polls the flag.
  return stop_cv_.wait_for(lock, wait, [this] { return stop_requested_; });
}

void DeviceRecorder::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  {
    std::unique_lock lock(stop_mutex_);
    // run() clears running_ under stop_mutex_ and notifies, so this wait ends once the thread has
    // finished, or after stop_wait.
    stop_cv_.wait_for(lock, timing_.stop_wait, [this] { return !running_; });
  }
  // The segment file belongs to the recorder's thread; it is closed here only once that thread has
  // ended, otherwise the thread closes it itself on its way out.
  if (!running_) close_segment();
  set_status("stopped");
}

void DeviceRecorder::open_segment(const std::string& header) {
  // Closing first runs the segment-done callback for the previous file before the new one is
  // created.
  close_segment();
  std::tm tm = local_now();
  char date[40], time[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  fs::path dir;
  {
    std::lock_guard lock(fields_);
    // record_dir_ is read under fields_ because set_record_dir may change it from another thread;
    // a change shows from the next segment.
    dir = record_dir_ / utf8_path(_safe_name(device_name) + "_" + folder_safe_id(device_id)) / date;
  }
  {
    // Created and named under the gate: a quota pass sees the new file
    // either named as being written, or not at all.
    std::shared_lock<std::shared_mutex> gate;
    // Without a gate, creation is not coordinated with any quota pass.
    if (creation_gate_) gate = std::shared_lock<std::shared_mutex>(*creation_gate_);
    storage_->make_folder(dir);
    file_ = storage_->create(dir, time);
    std::lock_guard lock(fields_);
    current_path_ = file_->path();
  }
  // Counts opened segments, not completed ones.
  ++segments_;
  // The header is flushed at once instead of waiting for the 2 MiB flush cadence.
  if (!header.empty()) {
    file_->write(header);
    file_->flush();
  }
}

void DeviceRecorder::close_segment() {
  // With no file open there is nothing to close and the callback does not run.
  if (!file_) return;
  file_->close();
  file_.reset();
  {
    std::lock_guard lock(fields_);
    current_path_.reset();
  }
  // Errors from the callback (a quota pass under RecordManager) are swallowed so they cannot end
  // the recording thread.
  if (on_segment_done_) {
    try {
      on_segment_done_();
    } catch (...) {
    }
  }
}

void DeviceRecorder::write_chunk(const std::string& chunk, bool count) {
  file_->write(chunk);
  if (!count) return;
  // bytes_written_ runs across segments and reconnections. With a total of 2,097,000 and a
  // 1,000-byte chunk, the new total 2,098,000 lies 848 past 2,097,152, less than 1,000, so this
  // chunk crossed the boundary and triggers a flush.
  auto total = static_cast<std::uint64_t>(bytes_written_ += static_cast<long long>(chunk.size()));
  if (total % kFlushEvery < chunk.size()) file_->flush();
}

std::string DeviceRecorder::failure_text(const std::exception& e) const {
  std::string text = e.what();
  bool refused = false;
  // A refused write is recognised either by its system_error code or by "Permission denied" in the
  // message text.
  if (auto* se = dynamic_cast<const std::system_error*>(&e))
    refused = se->code() == std::errc::permission_denied || se->code() == std::errc::operation_not_permitted;
  if (refused || text.find("Permission denied") != std::string::npos) {
    // The message names the current record_dir, read under fields_, and suggests another folder.
    std::lock_guard lock(fields_);
    return "无写权限 " + path_utf8(record_dir_) +
           "。请改用应用共享目录 varo/recordings，或到飞牛「应用设置 → 授权目录」添加目标文件夹。";
  }
  return text;
}

bool DeviceRecorder::attempt(std::shared_ptr<StreamProxy>& proxy, std::shared_ptr<ChunkQueue>& queue) {
  // A fresh URL for each attempt, since each attempt opens its own proxy.
  std::string url = play_url_factory_();
  proxy = StreamProxy::create(url, live_);
  queue = proxy->subscribe();
  // Without a received FLV header the attempt fails and run() backs off.
  if (!proxy->header()) {
    std::string err = proxy->last_error();
    throw AttemptFailed(err.empty() ? "未收到 FLV 头，将重连" : err);
  }
  {
    std::lock_guard lock(fields_);
    status_ = "recording";
    last_error_.clear();
  }
  // Read under fields_ at each cut, so set_segment_minutes takes effect from the next segment.
  auto minutes = [this] {
    std::lock_guard lock(fields_);
    return segment_minutes_;
  };
  auto deadline = std::chrono::steady_clock::now() + minutes() * timing_.minute;
  bool open_for_connection = false;
  int idle = 0;
  while (!wait_for_stop(std::chrono::milliseconds(0))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // At the deadline the segment closes; the next chunk opens a new one, so a quiet stream
      // leaves no empty file.
      close_segment();
      open_for_connection = false;
      deadline = std::chrono::steady_clock::now() + minutes() * timing_.minute;
    }
    if (auto chunk = queue->pop()) {
      idle = 0;
      const std::string& body = **chunk;
      // The first chunk after a cut or a new connection opens a segment: a chunk starting "FLV" is
      // itself the header; otherwise the proxy's stored header goes in first, then the chunk.
      if (!open_for_connection) {
        if (body.compare(0, 3, "FLV") == 0) {
          open_segment(body);
        } else {
          Chunk header = proxy->header();
          open_segment(header ? *header : std::string());
          if (file_ && !body.empty()) write_chunk(body, true);
        }
        open_for_connection = true;
      } else if (file_) {
        write_chunk(body, true);
      }
      continue;
    }
    // Each empty round waits one idle_tick below, so at the default 50 ms, 40 rounds take at least
    // 2 s and 600 at least 30 s.
    ++idle;
    std::string err = proxy->last_error();
    // A proxy error or a dead upstream ends the attempt only after 40 empty rounds of grace; 600
    // end it even when the proxy reports nothing.
    if (!err.empty() && idle > 40) throw AttemptFailed(err);
    if (!proxy->alive() && idle > 40) throw AttemptFailed("上游已断开");
    if (idle > 600) throw AttemptFailed("上游长时间无数据，重连");
    if (wait_for_stop(timing_.idle_tick)) break;
  }
  // Only reached on a stop; every other end is an exception.
  return true;
}

void DeviceRecorder::run() {
  {
    std::lock_guard lock(fields_);
    // Set before the first attempt, so info() shows "starting" while connecting.
    started_at_ = now_seconds();
    status_ = "starting";
  }
  // With default timing the waits after consecutive failures are 2, 4, 8, 16, 32 and then 60 s
  // each; the reset below happens only when attempt() returns on a stop.
  auto backoff = timing_.first_backoff;
  while (!wait_for_stop(std::chrono::milliseconds(0))) {
    std::shared_ptr<StreamProxy> proxy;
    std::shared_ptr<ChunkQueue> queue;
    bool leave = false;
    try {
      attempt(proxy, queue);
      backoff = timing_.first_backoff;
    } catch (const std::exception& e) {
      std::string message = failure_text(e);
      {
        std::lock_guard lock(fields_);
        last_error_ = message;
        status_ = "reconnecting";
      }
      // The broken segment closes before the backoff wait, not after it.
      close_segment();
      // A stop during the backoff ends the loop once the proxy is released below.
      if (wait_for_stop(backoff)) leave = true;
      backoff = std::min(backoff * 2, timing_.max_backoff);
    }
    // However the attempt ended, the queue is unsubscribed and the proxy stopped; errors here are
    // ignored so they cannot end the thread.
    if (proxy) {
      try {
        if (queue) proxy->unsubscribe(queue);
        proxy->stop();
      } catch (...) {
      }
    }
    if (leave) break;
  }
  close_segment();
  set_status("stopped");
  {
    std::lock_guard lock(stop_mutex_);
    // Cleared under stop_mutex_ so stop()'s predicate wait cannot miss the change between checking
    // and sleeping.
    running_ = false;
  }
  stop_cv_.notify_all();
}

// ---- RecordManager ------------------------------------------------------------

RecordManager::RecordManager(LiveSettings live, std::shared_ptr<SegmentStorage> storage, RecorderTiming timing,
                             std::chrono::milliseconds cleanup_interval)
    : live_(std::move(live)), storage_(std::move(storage)), timing_(timing), cleanup_interval_(cleanup_interval) {}

// Only stores settings and callbacks; nothing starts or stops until sync().
void RecordManager::configure(const Json& settings, PlayUrlFn play_url, NameFn name) {
  std::lock_guard lock(lock_);
  play_url_ = std::move(play_url);
  name_ = std::move(name);
  settings_ = settings;
}

RecordManager::~RecordManager() { stop_cleanup_loop(); }

void RecordManager::start_cleanup_loop() {
  std::lock_guard control(cleanup_control_);
  // One loop thread at most; a second start is ignored.
  if (cleanup_thread_.joinable()) return;
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup_stop_ = false;
  }
  cleanup_thread_ = std::thread([this] {
    name_this_thread("storage-loop");
    for (;;) {
      {
        std::unique_lock lock(cleanup_mutex_);
        // The first pass runs one interval after start; a stop ends the wait and the thread.
        if (cleanup_cv_.wait_for(lock, cleanup_interval_, [this] { return cleanup_stop_; })) return;
      }
      try {
        prune_now();
      } catch (const std::exception& e) {
        std::lock_guard lock(lock_);
        last_prune_ = Json::object();
        last_prune_["ok"] = false;
        last_prune_["error"] = e.what();
      }
    }
  });
}

void RecordManager::stop_cleanup_loop() {
  std::lock_guard control(cleanup_control_);
  if (!cleanup_thread_.joinable()) return;
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup_stop_ = true;
  }
  cleanup_cv_.notify_all();
  // Joining waits for a pass under way.
  cleanup_thread_.join();
}

std::vector<fs::path> RecordManager::protect_paths() const {
  std::lock_guard lock(lock_);
  std::vector<fs::path> out;
  // Each recorder's field lock is taken inside the manager lock, the order the header sets.
  for (const auto& [id, r] : recorders_)
    if (auto p = r->current_path()) out.push_back(*p);
  return out;
}

Json RecordManager::prune_now() {
  // Passes run one at a time, whether from the loop, sync() or a recorder's segment-done callback.
  std::lock_guard pass(quota_lock_);
  Json settings;
  {
    std::lock_guard lock(lock_);
    settings = settings_;
  }
  std::string root = trimmed_text(member_or(settings, "record_dir", ""));
  Json result;
  if (root.empty()) {
    result = Json::object();
    result["ok"] = false;
    result["reason"] = "no record_dir";
  } else {
    // storage_gb defaults to 0 and reserve_percent to 10 when missing or null; usable_bytes turns
    // them into the quota.
    Json storage = member_or(settings, "storage_gb", 0), reserve = member_or(settings, "reserve_percent", 10);
    const auto max_bytes = storage_loop::usable_bytes(storage, reserve);
    {
      // Recorders hold the gate shared while creating and naming a file, so protect_paths() here
      // lists every file being written that exists.
      std::unique_lock gate(*creation_gate_);  // no segment comes into being unnamed meanwhile
      result = storage_loop::enforce_quota(utf8_path(root), max_bytes, protect_paths());
    }
    // Usage is measured after the gate is released, so recorders may already create files again.
    result["usage"] = storage_loop::usage_summary(utf8_path(root), storage, reserve);
  }
  std::lock_guard lock(lock_);
  last_prune_ = result;
  return result;
}

Json RecordManager::sync() {
  Json settings;
  PlayUrlFn play_url;
  NameFn name;
  {
    std::lock_guard lock(lock_);
    settings = settings_;
    play_url = play_url_;
    name = name_;
  }
  const std::string root = trimmed_text(member_or(settings, "record_dir", ""));
  std::vector<std::string> selection;
  const Json ids = member_or(settings, "selected_device_ids", Json::array());
  if (ids.is_array())
    for (const auto& id : ids) selection.push_back(id.is_string() ? id.get<std::string>() : dump_compact(id));
  const int minutes = minutes_from(settings);
  // Without a folder, a selection or a URL function, every recorder stops and the status is
  // returned.
  if (root.empty() || selection.empty() || !play_url) {
    stop_all();
    return status();
  }
  storage_->make_folder(utf8_path(root));
  const std::set<std::string> wanted(selection.begin(), selection.end());

  std::vector<std::shared_ptr<DeviceRecorder>> unwanted;
  {
    std::lock_guard lock(lock_);
    // Deselected recorders leave the map under the lock and are stopped after it is released,
    // since each stop may wait up to stop_wait.
    std::erase_if(recorders_, [&](const auto& entry) {
      if (wanted.count(entry.first)) return false;
      unwanted.push_back(entry.second);
      return true;
    });
  }
  for (auto& r : unwanted) r->stop();

  {
    std::lock_guard lock(lock_);
    for (const auto& id : selection) {
      auto it = std::find_if(recorders_.begin(), recorders_.end(), [&](const auto& e) { return e.first == id; });
      // A running recorder keeps its thread and takes the new minutes and folder from its next
      // segment.
      if (it != recorders_.end() && it->second->running()) {
        it->second->set_segment_minutes(minutes);
        it->second->set_record_dir(utf8_path(root));
        continue;
      }
      std::string display = name ? name(id) : id;
      // A stopped recorder is replaced in place; an id listed twice finds the one just started
      // running and is only updated.
      auto recorder = DeviceRecorder::create(
          id, display, utf8_path(root), minutes, [play_url, id] { return play_url(id); },
          [this] { prune_now(); }, live_, storage_, timing_, creation_gate_);
      if (it != recorders_.end()) it->second = recorder;
      else recorders_.emplace_back(id, recorder);
      recorder->start();
    }
  }
  // A final pass applies the quota under the new settings.
  prune_now();
  return status();
}

void RecordManager::stop_all() {
  std::vector<std::shared_ptr<DeviceRecorder>> all;
  {
    std::lock_guard lock(lock_);
    for (auto& [id, r] : recorders_) all.push_back(r);
    recorders_.clear();
  }
  // Stopped outside the lock, one after another.
  for (auto& r : all) r->stop();
}

Json RecordManager::status() const {
  Json settings, cameras = Json::array();
  {
    std::lock_guard lock(lock_);
    settings = settings_;
    for (const auto& [id, r] : recorders_) cameras.push_back(r->info());
  }
  bool recording = false;
  // True when at least one camera reports "recording".
  for (const auto& c : cameras) recording = recording || c["status"] == "recording";
  const std::string root = trimmed_text(member_or(settings, "record_dir", ""));
  Json usage = root.empty() ? Json::object()
                            : storage_loop::usage_summary(utf8_path(root), member_or(settings, "storage_gb", 0),
                                                          member_or(settings, "reserve_percent", 10));
  Json s = Json::object();
  // A non-boolean auto_record shows as false.
  s["auto_record"] = member_or(settings, "auto_record", false).is_boolean() ? member_or(settings, "auto_record", false) : Json(false);
  s["recording"] = recording;
  s["cameras"] = std::move(cameras);
  s["usage"] = std::move(usage);
  // last_prune() takes the lock again, so it may reflect a pass that finished after the cameras
  // were read.
  s["last_prune"] = last_prune();
  s["circular"] = true;
  s["policy"] = "超过可用空间（存储×(1-预留%)）时从最旧文件开始删除";
  return s;
}

Json RecordManager::last_prune() const {
  std::lock_guard lock(lock_);
  return last_prune_;
}

}  // namespace vorlaine

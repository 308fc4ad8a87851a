/*
 * Measures and trims the recordings under a record folder, which is laid out as camera folders,
 * then date folders, then segment files and their playback companions. list_media_sorted is the
 * one scan the other functions rely on: it walks only entries whose names pass the name checks,
 * skips links, and orders files oldest first. enforce_quota deletes from the front of that list
 * until usage fits, passing over protected paths, then prunes empty folders and measures again.
 * usage_summary reports usage against the quota that usable_bytes computes.
 */
#include "storage_loop.h"

#include "base/fs.h"

#include <algorithm>
#include <cmath>

namespace vorlaine::storage_loop {
namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

bool digits(const std::string& s, size_t from, size_t count) {
  if (s.size() < from + count) return false;
  for (size_t i = from; i < from + count; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Callers check the characters with digits first, because two reads them without a bounds check.
int two(const std::string& s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

double number_or_zero(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_null()) return 0;
  if (v.is_string()) return std::stod(v.get<std::string>());  // a bad text reaches the caller
  throw std::invalid_argument("not a number: " + v.dump());
}

double mtime_of(const fs::directory_entry& entry) {
  auto t = entry.last_write_time();
  // Converts the file clock to the system clock, giving seconds since the Unix epoch with a
  // fraction.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::file_clock::to_sys(t).time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

// Lists the subfolders (not links) of `dir` that satisfy `accept`.
std::vector<fs::path> folders_in(const fs::path& dir, bool (*accept)(const std::string&)) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2) && accept(path_utf8(it->path().filename()))) out.push_back(it->path());
  }
  return out;
}

Json gb(std::int64_t bytes) { return round_to(static_cast<double>(bytes) / kGiB, 3); }

}  // namespace

std::int64_t usable_bytes(const Json& storage_gb, const Json& reserve_percent) {
  double storage = std::max(0.0, number_or_zero(storage_gb));
  double reserve = std::clamp(number_or_zero(reserve_percent), 0.0, 90.0);
  // The size is multiplied by 2^30. Example: 1700 with a 10 % reserve gives 1530 × 1073741824 =
  // 1642824990720 bytes. The 9e18 bound keeps the cast to int64 in range.
  double quota = storage * (1 - reserve / 100) * kGiB;
  if (!std::isfinite(quota) || quota >= 9.0e18) throw std::invalid_argument("storage size out of range");
  return static_cast<std::int64_t>(quota);
}

bool is_camera_folder_name(const std::string& name) {
  // A safe name never starts with "." or "_"; the device id follows the first "_" after it.
  if (name.empty() || name[0] == '.' || name[0] == '_') return false;
  auto sep = name.find('_');
  // Examples: "front_a1" passes, while "front_" and "front" do not.
  return sep != std::string::npos && sep + 1 < name.size();
}

bool is_date_folder_name(const std::string& n) {
  if (n.size() != 10 || !digits(n, 0, 4) || n[4] != '-' || !digits(n, 5, 2) || n[7] != '-' || !digits(n, 8, 2)) return false;
  int month = two(n, 5), day = two(n, 8);
  // The day is checked only against 1–31, not against the length of the month.
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool is_recording_file_name(const std::string& n) {
  // digits also checks the length, so the reads by two stay in range. "235960.flv" fails on the
  // seconds.
  if (!digits(n, 0, 6) || two(n, 0) > 23 || two(n, 2) > 59 || two(n, 4) > 59) return false;
  std::string rest = n.substr(6);
  return rest == ".flv" || rest == ".flv.play.mp4" || rest == ".flv.play.mp4.meta";
}

std::vector<MediaFile> list_media_sorted(const fs::path& root) {
  std::vector<MediaFile> files;
  for (const auto& camera : folders_in(root, is_camera_folder_name)) {
    for (const auto& date : folders_in(camera, is_date_folder_name)) {
      std::error_code ec;
      for (fs::directory_iterator it(date, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        // Links are skipped even when they point at regular files, because is_regular_file follows
        // them.
        if (!it->is_regular_file(e2) || it->is_symlink(e2) || !is_recording_file_name(path_utf8(it->path().filename())))
          continue;
        // file_size and mtime_of can throw when a file vanishes during the scan.
        try {
          files.push_back({it->path(), mtime_of(*it), static_cast<std::int64_t>(it->file_size())});
        } catch (const fs::filesystem_error&) {
          // gone or unreadable: left out
        }
      }
    }
  }
  // Ties on modification time fall back to the path, so the order, and therefore which file is
  // deleted first, is repeatable.
  std::sort(files.begin(), files.end(), [](const MediaFile& a, const MediaFile& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return path_utf8(a.path) < path_utf8(b.path);  // UTF-8 byte order is code point order
  });
  return files;
}

std::int64_t dir_usage_bytes(const fs::path& root) {
  std::int64_t total = 0;
  for (const auto& f : list_media_sorted(root)) total += f.size;
  return total;
}

int prune_empty_dirs(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  int removed = 0;
  auto empty_listing = [](const fs::path& dir) {
    std::error_code e;
    fs::directory_iterator it(dir, e);
    return !e && it == fs::directory_iterator();
  };
  for (const auto& camera : folders_in(root, is_camera_folder_name)) {
    // Emptiness is judged before the date folders are removed, so a camera folder emptied during
    // this pass stays until the next call.
    bool camera_was_empty = empty_listing(camera);
    for (const auto& date : folders_in(camera, is_date_folder_name)) {
      std::error_code e;
      if (empty_listing(date) && fs::remove(date, e) && !e) ++removed;
    }
    std::error_code e;
    if (camera_was_empty && fs::remove(camera, e) && !e) ++removed;
  }
  return removed;
}

Json enforce_quota(const fs::path& root, std::int64_t max_bytes, const std::vector<fs::path>& protect) {
  std::vector<fs::path> protected_paths;
  for (const auto& p : protect) {
    std::error_code ec;
    // Protected paths are resolved the same way as the listed files below, so that the same file
    // compares equal.
    auto resolved = fs::weakly_canonical(fs::absolute(p, ec), ec);
    protected_paths.push_back(ec ? p : resolved);
  }
  const std::int64_t before = dir_usage_bytes(root);
  Json r = Json::object();
  // Nothing is deleted in this case, and the result has no empty_dirs_removed member.
  if (max_bytes <= 0) {
    r["ok"] = false;
    r["reason"] = "max_bytes<=0";
    r["used_bytes"] = before;
    r["max_bytes"] = max_bytes;
    r["deleted"] = Json::array();
    r["freed_bytes"] = 0;
    return r;
  }
  if (before <= max_bytes) {
    r["ok"] = true;
    r["used_bytes"] = before;
    r["max_bytes"] = max_bytes;
    r["deleted"] = Json::array();
    r["freed_bytes"] = 0;
    r["empty_dirs_removed"] = 0;
    return r;
  }
  Json deleted = Json::array();
  std::int64_t freed = 0;
  for (const auto& file : list_media_sorted(root)) {
    // Stops as soon as the estimated remainder fits. Example: with 12 GiB used, a quota of 10, and
    // oldest files of 1.5 and 1 GiB, both are deleted, leaving 9.5.
    if (before - freed <= max_bytes) break;
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(file.path, ec), ec);
    if (ec) resolved = file.path;
    if (std::find(protected_paths.begin(), protected_paths.end(), resolved) != protected_paths.end()) continue;
    std::error_code del;
    // A failed removal is not counted as freed, and the scan moves on to the next file in age
    // order.
    if (fs::remove(file.path, del) && !del) {
      deleted.push_back(path_utf8(file.path));
      freed += file.size;
    }
  }
  int removed_dirs = prune_empty_dirs(root);
  // Usage is measured again rather than computed as before minus freed, so over_quota also
  // reflects skipped protected files and any changes made in the meantime.
  const std::int64_t after = dir_usage_bytes(root);
  r["ok"] = true;
  r["used_bytes"] = after;
  r["max_bytes"] = max_bytes;
  r["deleted"] = std::move(deleted);
  r["freed_bytes"] = freed;
  r["empty_dirs_removed"] = removed_dirs;
  r["over_quota"] = after > max_bytes;
  return r;
}

Json usage_summary(const fs::path& root, const Json& storage_gb, const Json& reserve_percent) {
  // An empty root reports zero use without scanning. usable_bytes may throw for an out-of-range
  // size.
  const std::int64_t used = root.empty() ? 0 : dir_usage_bytes(root);
  const std::int64_t quota = usable_bytes(storage_gb, reserve_percent);
  const std::int64_t free_bytes = std::max<std::int64_t>(0, quota - used);
  Json u = Json::object();
  u["record_dir"] = path_utf8(root);
  u["used_bytes"] = used;
  u["used_gb"] = gb(used);
  u["max_bytes"] = quota;
  u["max_gb"] = gb(quota);
  u["free_bytes"] = free_bytes;
  u["free_gb"] = gb(free_bytes);
  // Example: 765 GiB used of a 1530 GiB quota gives 50.0.
  if (quota > 0) u["usage_percent"] = round_to(100.0 * static_cast<double>(used) / static_cast<double>(quota), 1);
  else u["usage_percent"] = 0;
  return u;
}

}  // namespace vorlaine::storage_loop

// Circular storage: keeps the recording files within the storage quota by
// deleting the oldest first, and reports usage.
//
// Recording files are recognised by their place and name in the recording
// tree: <root>/<camera folder>/<YYYY-MM-DD>/<HHMMSS>.flv, and the conversion
// caches beside them (<segment>.play.mp4 and <segment>.play.mp4.meta). A
// camera folder is a safe name, "_" and a device id. Nothing else below the
// root is counted or deleted, whatever its name.
//
// Stateless functions, safe on any thread; the caller lets only one quota
// pass run at a time. Files and folders that cannot be read or removed are
// skipped; errors in the arguments reach the caller.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vorlaine::storage_loop {

namespace fs = std::filesystem;

// Quota in bytes: storage_gb x (1 - reserve/100) x 1024^3, the fraction cut off.
// Missing/null/negative storage counts as 0; reserve null counts as 0 and is held within 0..90.
std::int64_t usable_bytes(const Json& storage_gb, const Json& reserve_percent = 10);

// Whether `name` is a camera folder, a date folder, or a recording file name.
bool is_camera_folder_name(const std::string& name);
bool is_date_folder_name(const std::string& name);
bool is_recording_file_name(const std::string& name);

struct MediaFile {
  fs::path path;
  double mtime;  // seconds since the epoch, with fraction
  std::int64_t size;
};

// The recording files below `root` (links to folders not followed), oldest
// first; equal times in the ascending order of their path texts.
std::vector<MediaFile> list_media_sorted(const fs::path& root);

std::int64_t dir_usage_bytes(const fs::path& root);

// Removes empty date folders and camera folders; each folder is judged by its
// listing taken before its subfolders were handled, so a camera folder whose
// date folders all go in this pass goes in the next. The root stays.
int prune_empty_dirs(const fs::path& root);

// One quota pass; never deletes a path in `protect` (the files being written).
Json enforce_quota(const fs::path& root, std::int64_t max_bytes, const std::vector<fs::path>& protect);

// The usage record; `root` empty means there is no recording folder.
Json usage_summary(const fs::path& root, const Json& storage_gb, const Json& reserve_percent);

}  // namespace vorlaine::storage_loop

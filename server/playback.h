// The recording library: lists cameras, dates and segments of the recording
// tree and checks every path a playback request names. No state and no lock:
// each call reads the folders as they are; safe on any thread.
#pragma once

#include "base/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorlaine::playback {

namespace fs = std::filesystem;

// The recording folder of a settings record: record_dir trimmed, "~"
// expanded; nullopt when it is empty.
std::optional<fs::path> record_root(const Json& settings);

// Whether the last suffix (any case) is one of .flv .mp4 .ts .mkv .m4v.
bool has_media_suffix(const fs::path& file);

// Display name and device id from a camera folder's name.
std::pair<std::string, std::string> split_camera_folder(const std::string& folder);

// Whether the folder or any folder below it holds a media file of more than 64 bytes.
bool folder_has_media(const fs::path& dir);

// "143000.flv" -> "14:30:00"; names that do not start with six digits keep
// their name without the suffix.
std::string time_label(const std::string& file_name);

enum class MediaFailure { BadPath, OutOfTree, NotFound, NotMedia };
// The failure's text ("非法路径", "越界路径", "文件不存在", "非视频文件").
const char* failure_text(MediaFailure f);

// The absolute path of a servable media file below `root`, or why not.
std::variant<fs::path, MediaFailure> resolve_media(const fs::path& root, const std::string& rel);

Json list_cameras(const fs::path& root);
std::vector<std::string> list_dates(const fs::path& root, const std::string& folder);
Json list_segments(const fs::path& root, const std::string& folder, const std::string& date);
Json overview(const std::optional<fs::path>& root);

}  // namespace vorlaine::playback

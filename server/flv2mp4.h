// Turning a recorded segment (the cameras' private FLV variant: HEVC video in
// tag type 99, G.711 audio in tag type 98) into an MP4 a browser can play:
// the video is copied, the audio encoded to AAC, by the ffmpeg program.
//
// The MP4 is cached beside the segment (<segment>.play.mp4) with a record
// (<segment>.play.mp4.meta) naming the segment size and time it was made
// from. Thread-safe: conversions of different segments run side by side; one
// segment is converted by one request at a time, into a temporary file that
// is renamed into place, and its old record is removed first, so a failed or
// killed conversion never leaves a cache that a record vouches for.
#pragma once

#include "base/json.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorlaine::flv2mp4 {

namespace fs = std::filesystem;

inline constexpr int CACHE_VER = 2;

// A conversion failure; what() is the text the user sees after "转封装失败：".
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Walks the tags of an FLV file held in memory; a cut-off last tag is dropped.
// Throws ConversionError("不是有效 FLV").
void iter_tags(std::string_view file, const std::function<void(std::uint8_t type, std::string_view body)>& visit);

struct Hevc {
  std::string stream;  // Annex-B
  long long frames = 0;
};
// Throws ConversionError when the file is no FLV or holds no frame.
Hevc extract_hevc(std::string_view file);
// The same, handing the stream on in pieces instead of keeping it; returns
// the frame count and adds the bytes handed on to `bytes`.
long long extract_hevc_to(std::string_view file, const std::function<void(std::string_view)>& sink, std::size_t& bytes);

struct G711 {
  std::string bytes;
  std::string format;  // "alaw" or "mulaw"
  long long packets = 0;
};
G711 extract_g711(std::string_view file);
std::string guess_g711_format(std::string_view audio);

// The ffmpeg argument lists (program first). `audio_format` empty: video only.
std::vector<std::string> ffmpeg_arguments(const std::string& ffmpeg, const std::string& video, const std::string& audio_format,
                                          const std::string& audio, const std::string& output);
std::vector<std::string> ffmpeg_video_only_retry(const std::string& ffmpeg, const std::string& video,
                                                 const std::string& output);

// Finds ffmpeg: the configured path, then beside the service's own program,
// then the search path. A found path is remembered; a failed look-up is
// repeated next time. Thread-safe.
class FfmpegLocator {
 public:
  FfmpegLocator(std::string configured, fs::path program_dir);
  std::optional<std::string> locate();

 private:
  const std::string configured_;
  const fs::path program_dir_;
  std::mutex mutex_;
  std::string found_;
};

struct ConvertOptions {
  std::chrono::milliseconds limit{600000};
};

// Writes the MP4 at `output` and returns the conversion result record.
// Throws ConversionError.
Json convert_to_mp4(const fs::path& segment, const fs::path& output, FfmpegLocator& ffmpeg, int frame_rate = 25,
                    const ConvertOptions& options = {});

fs::path cached_mp4_for(const fs::path& segment);

// A valid cache for the segment, converting first when needed (or forced).
// Throws ConversionError (also for file-system failures, with their text).
fs::path ensure_playable_mp4(const fs::path& segment, FfmpegLocator& ffmpeg, bool force = false,
                             const ConvertOptions& options = {});

// Whether a file name is an unfinished conversion output (never listed).
bool is_conversion_temp(const std::string& file_name);

}  // namespace vorlaine::flv2mp4

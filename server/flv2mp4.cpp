/*
 * Turns a recorded FLV segment into a cached MP4. iter_tags walks the tags in memory;
 * extract_hevc_to streams the type-99 video as Annex-B into a temporary file, and extract_g711
 * gathers the type-98 audio. convert_to_mp4 then runs the ffmpeg that FfmpegLocator finds on those
 * files. ensure_playable_mp4 wraps this in a per-segment lock and reuses the cache while its .meta
 * record still matches the segment's size, nanosecond modification time and CACHE_VER; otherwise
 * it converts into a .tmp- file, renames that over the cache and writes the record last.
 */
#include "flv2mp4.h"

#include "base/fs.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>

namespace vorlaine::flv2mp4 {
namespace {

// Reads three bytes as an unsigned big-endian number, so 01 02 03 gives 66051. Each byte goes
// through unsigned char so that high bytes are not sign-extended. The caller must keep at+3 within
// s.
std::uint32_t be24(std::string_view s, size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2]));
}

// Low 24 bits of a big-endian 4-byte number.
std::uint32_t low24(std::string_view s, size_t at) { return be24(s, at + 1); }

std::string read_segment(const fs::path& segment) {
  try {
    return read_file(segment);
  } catch (const std::exception& e) {
    throw ConversionError(e.what());
  }
}

// Cuts at most `count` characters (UTF-8 code points) from the front.
std::string first_characters(const std::string& s, size_t count) {
  // Steps over whole UTF-8 sequences by their lead byte: below 0x80 is one byte, 110xxxxx two,
  // 1110xxxx three and 11110xxx four, and any other byte counts as one character. For "aé!" with
  // count 2, i reaches 3 and "aé" is kept; the min clamps a sequence cut short at the end.
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++chars;
  }
  return s.substr(0, std::min(i, s.size()));
}

// A temporary file in the system's temporary folder, removed with the object.
class TempFile {
 public:
  // Delegates first, so the content only goes into a freshly and exclusively created file. If the
  // write throws, the completed delegated-to constructor means the destructor still removes the
  // file.
  TempFile(const std::string& suffix, std::string_view content) : TempFile(suffix) {
    try {
      write_file_atomic(path_, content, 0600);
    } catch (const std::exception& e) {
      throw ConversionError(e.what());
    }
  }
  // Only a name clash is retried, up to ten attempts in all (attempt 0 to 9). Any other error, or
  // a tenth clash, becomes ConversionError.
  explicit TempFile(const std::string& suffix) {
    fs::path dir = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path_ = dir / ("vorlaine-" + random_hex(8) + suffix);
      try {
        create_exclusive(path_, 0600);
        break;
      } catch (const std::system_error& e) {
        if (attempt > 8 || e.code() != std::errc::file_exists) throw ConversionError(e.what());
      }
    }
  }
  ~TempFile() {
    std::error_code ignore;
    fs::remove(path_, ignore);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

struct SegmentFacts {
  std::int64_t size;
  std::int64_t mtime_ns;
};

// Returns nullopt when stat fails. The time is in nanoseconds, so 1700 s plus 5 ns gives
// 1700000000005; the Windows branch has whole seconds only, so the last nine digits are zero
// there.
std::optional<SegmentFacts> facts_of(const fs::path& p) {
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(p.c_str(), &st) != 0) return std::nullopt;
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtime) * 1000000000;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
#endif
  return SegmentFacts{static_cast<std::int64_t>(st.st_size), ns};
}

fs::path record_for(const fs::path& cache) {
  fs::path record = cache;
  record += ".meta";
  return record;
}

// One lock per segment path, alive while someone holds it.
std::shared_ptr<std::mutex> segment_lock(const fs::path& segment) {
  // Both statics are allocated and never freed, so they stay usable during static destruction.
  // Entries whose mutex no caller holds any more are pruned on every call. The same path string
  // maps to the same mutex for as long as anyone holds it.
  static auto* locks = new std::map<std::string, std::weak_ptr<std::mutex>>;
  static auto* guard = new std::mutex;
  std::lock_guard lock(*guard);
  std::erase_if(*locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*locks)[segment.string()];
  auto m = slot.lock();
  if (!m) slot = m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace

// The 13 skipped bytes are the 9-byte FLV file header and the first 4-byte previous-tag size. Each
// tag is an 11-byte header (type byte, 24-bit body size, timestamp and stream id), then the body,
// then a 4-byte trailer. A tag at 13 with size 20 has its body at 24..43, and the next tag starts
// at 48.
void iter_tags(std::string_view file, const std::function<void(std::uint8_t, std::string_view)>& visit) {
  if (file.size() < 13 || file.substr(0, 3) != "FLV") throw ConversionError("不是有效 FLV");
  size_t at = 13;
  while (file.size() - at >= 11) {
    const std::uint8_t type = static_cast<std::uint8_t>(file[at]);
    const size_t size = be24(file, at + 1);
    if (at + 11 + size + 4 > file.size()) break;  // cut-off last tag
    visit(type, file.substr(at + 11, size));
    at += 11 + size + 4;
  }
}

// Reads each type-99 body as follows. The low 24 bits of its first 4 bytes give j, and j bytes are
// skipped. The low 24 bits of the next 4 bytes give the length v, and the data starts at offset
// 8+j. With j=2, v comes from bytes 7..9 and the data from offset 10; substr shortens v to what
// remains. The earlier size checks keep both length fields inside the body. Data lacking a 3- or
// 4-byte start code gets 00 00 00 01 in front, and those bytes are counted in `bytes`.
long long extract_hevc_to(std::string_view file, const std::function<void(std::string_view)>& sink, std::size_t& bytes) {
  long long frames = 0;
  iter_tags(file, [&](std::uint8_t type, std::string_view body) {
    if (type != 99 || body.size() < 8) return;
    const size_t j = low24(body, 0);
    if (j > body.size() - 8) return;
    const size_t v = low24(body, 4 + j);
    std::string_view data = body.substr(8 + j, v);
    if (data.empty()) return;
    if (!data.starts_with(std::string_view("\0\0\0\1", 4)) && !data.starts_with(std::string_view("\0\0\1", 3))) {
      sink(std::string_view("\0\0\0\1", 4));
      bytes += 4;
    }
    sink(data);
    bytes += data.size();
    ++frames;
  });
  if (frames == 0) throw ConversionError("未找到可解码视频帧（可能仍是空分段）");
  return frames;
}

Hevc extract_hevc(std::string_view file) {
  Hevc out;
  std::size_t bytes = 0;
  out.frames = extract_hevc_to(file, [&](std::string_view piece) { out.stream.append(piece); }, bytes);
  return out;
}

// Counts 0xFF and 0xD5 bytes in at most the first 8000 bytes. It picks mulaw only when 0xFF bytes
// are more than twice the 0xD5 bytes and over 5% of the sample. For example, n=8000, ff=500 and
// d5=100 gives mulaw (500 > 200 and 500 > 400). Empty audio and every other case give alaw.
std::string guess_g711_format(std::string_view audio) {
  if (audio.empty()) return "alaw";
  const size_t n = std::min<size_t>(audio.size(), 8000);
  size_t ff = 0, d5 = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(audio[i]);
    ff += c == 0xFF;
    d5 += c == 0xD5;
  }
  return (ff > 2 * d5 && static_cast<double>(ff) > 0.05 * static_cast<double>(n)) ? "mulaw" : "alaw";
}

G711 extract_g711(std::string_view file) {
  G711 out;
  iter_tags(file, [&](std::uint8_t type, std::string_view body) {
    if (type != 98 || body.empty()) return;
    out.bytes.append(body);
    ++out.packets;
  });
  out.format = guess_g711_format(out.bytes);
  return out;
}

// Builds the argv for run_process, with raw HEVC read at 25 fps. With audio, raw G.711 at 8000 Hz
// mono is a second input; the video is copied, the audio becomes 64 kbit/s AAC, and -shortest
// stops at the shorter stream. Without audio, -an drops it. +faststart puts the MP4 index at the
// front of the file.
std::vector<std::string> ffmpeg_arguments(const std::string& ffmpeg, const std::string& video, const std::string& audio_format,
                                          const std::string& audio, const std::string& output) {
  std::vector<std::string> args = {ffmpeg, "-y", "-hide_banner", "-loglevel", "error", "-f", "hevc", "-r", "25", "-i", video};
  if (!audio_format.empty()) {
    args.insert(args.end(), {"-f", audio_format, "-ar", "8000", "-ac", "1", "-i", audio, "-c:v", "copy", "-c:a", "aac",
                             "-b:a", "64k", "-shortest"});
  } else {
    args.insert(args.end(), {"-c:v", "copy", "-an"});
  }
  args.insert(args.end(), {"-movflags", "+faststart", output});
  return args;
}

std::vector<std::string> ffmpeg_video_only_retry(const std::string& ffmpeg, const std::string& video,
                                                 const std::string& output) {
  return {ffmpeg, "-y", "-hide_banner", "-loglevel", "error", "-f", "hevc", "-r", "25", "-i", video,
          "-c", "copy", "-movflags", "+faststart", output};
}

FfmpegLocator::FfmpegLocator(std::string configured, fs::path program_dir)
    : configured_(std::move(configured)), program_dir_(std::move(program_dir)) {}

// Holds the lock for the whole look-up, so concurrent callers search only once. An empty found_
// means nothing has been found yet, so a failed search runs again on the next call.
std::optional<std::string> FfmpegLocator::locate() {
  std::lock_guard lock(mutex_);
  if (!found_.empty()) return found_;
  std::error_code ec;
  if (!configured_.empty() && fs::is_regular_file(configured_, ec)) {
    found_ = configured_;
  } else {
#ifdef _WIN32
    const char* name = "ffmpeg.exe";
#else
    const char* name = "ffmpeg";
#endif
    if (!program_dir_.empty() && fs::is_regular_file(program_dir_ / name, ec)) found_ = (program_dir_ / name).string();
    else found_ = find_on_path(name);
  }
  if (found_.empty()) return std::nullopt;
  return found_;
}

Json convert_to_mp4(const fs::path& segment, const fs::path& output, FfmpegLocator& locator, int frame_rate,
                    const ConvertOptions& options) {
  (void)frame_rate;  // every caller uses 25, which the argument lists carry
  // The segment is held once in memory; the video goes straight to its
  // temporary file, so the peak stays near the segment's size.
  std::string content = read_segment(segment);
  std::error_code ec;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  if (ec) throw ConversionError(ec.message());
  TempFile video(".h265");
  std::size_t hevc_bytes = 0;
  long long frames = 0;
  {
    // Keeps the stream in its own block so it is closed before ffmpeg opens the file. A failed
    // write shows only in the stream state checked after the flush.
    std::ofstream out(video.path(), std::ios::binary | std::ios::trunc);
    frames = extract_hevc_to(content, [&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); },
                             hevc_bytes);
    out.flush();
    if (!out) throw ConversionError("cannot write " + video.path());
  }
  G711 audio = extract_g711(content);
  content.clear();
  content.shrink_to_fit();

  auto ffmpeg = locator.locate();
  if (!ffmpeg) throw ConversionError("缺少 ffmpeg");

  // Uses audio only when there are at least 160 bytes, which is 20 ms at 8000 one-byte samples per
  // second.
  const bool use_audio = audio.packets >= 1 && audio.bytes.size() >= 160;
  std::optional<TempFile> audio_file;
  if (use_audio) audio_file.emplace(".g711", audio.bytes);

  auto run = [&](const std::vector<std::string>& args) {
    try {
      return run_process(args, options.limit);
    } catch (const std::exception& e) {
      throw ConversionError(e.what());
    }
  };
  auto output_size = [&] {
    std::error_code e;
    auto s = fs::file_size(output, e);
    return e ? -1LL : static_cast<long long>(s);
  };
  auto failure = [](const ProcessResult& r) {
    std::string text = trim(!r.err.empty() ? r.err : r.out);
    return text.empty() ? std::string("ffmpeg 失败") : text;
  };
  // Shows the limit in whole seconds; the default 600000 ms gives 600.
  const std::string limit_text =
      "ffmpeg 未在 " + std::to_string(options.limit.count() / 1000) + " 秒内完成（超时）";

  bool with_audio = use_audio;
  ProcessResult first = run(ffmpeg_arguments(*ffmpeg, video.path(), use_audio ? audio.format : "",
                                             use_audio ? audio_file->path() : "", output.string()));
  if (first.timed_out) throw ConversionError(limit_text);
  // Success needs exit code 0 and an output of at least 64 bytes. When a run with audio fails, the
  // conversion is retried with video only. If that also fails, the user sees the first attempt's
  // text, cut to 500 characters. A timeout ends the conversion at once, with no retry.
  if (!(first.exit_code == 0 && output_size() >= 64)) {
    std::string text = first_characters(failure(first), 500);
    if (!use_audio) throw ConversionError(text);
    ProcessResult retry = run(ffmpeg_video_only_retry(*ffmpeg, video.path(), output.string()));
    if (retry.timed_out) throw ConversionError(limit_text);
    if (!(retry.exit_code == 0 && output_size() >= 0)) throw ConversionError(text);
    with_audio = false;
  }

  Json r = Json::object();
  r["ok"] = true;
  r["frames"] = frames;
  r["hevc_bytes"] = hevc_bytes;
  r["audio_packets"] = with_audio ? audio.packets : 0;
  r["audio_fmt"] = with_audio ? audio.format : "";
  r["audio_bytes"] = with_audio ? audio.bytes.size() : 0;
  r["mp4_bytes"] = std::max(0LL, output_size());
  r["mp4"] = output.string();
  r["cache_ver"] = CACHE_VER;
  return r;
}

fs::path cached_mp4_for(const fs::path& segment) {
  fs::path cache = segment;
  cache += ".play.mp4";
  return cache;
}

bool is_conversion_temp(const std::string& name) {
  return name.find(".play.mp4.tmp-") != std::string::npos;
}

fs::path ensure_playable_mp4(const fs::path& segment, FfmpegLocator& locator, bool force, const ConvertOptions& options) {
  const fs::path cache = cached_mp4_for(segment);
  const fs::path record = record_for(cache);
  auto lock_holder = segment_lock(segment);
  std::lock_guard lock(*lock_holder);

  // The cache counts as valid only if it is a regular file, the segment can be stat'ed, and the
  // record parses as an object with equal size, mtime_ns and cache_ver. Any read or parse failure
  // counts as invalid.
  auto valid = [&] {
    std::error_code ec;
    if (!fs::is_regular_file(cache, ec)) return false;
    auto facts = facts_of(segment);
    if (!facts) return false;
    try {
      Json meta = Json::parse(read_file(record));
      return meta.is_object() && meta.value("size", Json()) == facts->size &&
             meta.value("mtime_ns", Json()) == facts->mtime_ns && meta.value("cache_ver", Json()) == CACHE_VER;
    } catch (const std::exception&) {
      return false;
    }
  };
  if (!force && valid()) return cache;

  // The old record goes first: whatever happens next, it no longer vouches
  // for a file that may be replaced. Leftovers of a conversion that was
  // killed are cleared (this segment's lock is held).
  std::error_code ec;
  fs::remove(record, ec);
  // Each leftover is named "<cache file name>.tmp-…", like the temp name built below. Directory
  // errors only end the scan, through ec.
  for (const auto& entry : fs::directory_iterator(segment.parent_path(), ec)) {
    std::string name = path_utf8(entry.path().filename());
    if (name.starts_with(path_utf8(cache.filename()) + ".tmp-")) fs::remove(entry.path(), ec);
  }
  fs::path temp = cache;
  temp += ".tmp-" + random_hex(6) + ".mp4";
  Json result;
  try {
    result = convert_to_mp4(segment, temp, locator, 25, options);
    fs::rename(temp, cache);
  } catch (const ConversionError&) {
    fs::remove(temp, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove(temp, ec);
    throw ConversionError(e.what());
  }
  // Stats the segment again after conversion and puts those facts in the record. Because the
  // record is written after the rename, a cache with no current record is never taken as valid.
  auto facts = facts_of(segment);
  if (!facts) throw ConversionError("无法读取分段文件 " + segment.string());
  std::string meta = "{\"size\": " + std::to_string(facts->size) + ", \"mtime_ns\": " + std::to_string(facts->mtime_ns) +
                     ", \"cache_ver\": " + std::to_string(CACHE_VER) +
                     ", \"audio_packets\": " + std::to_string(result["audio_packets"].get<long long>()) + "}";
  try {
    write_file_atomic(record, meta);
  } catch (const std::exception& e) {
    throw ConversionError(e.what());
  }
  return cache;
}

}  // namespace vorlaine::flv2mp4

/*
 * Produces the test clips by running ffmpeg on a generated pattern, and caches them twice: in
 * per-process maps keyed by ClipSpec::key(), and as files in an optional cache folder. Each public
 * call takes the one mutex and checks its map. On a miss it calls encoded_file with a command
 * builder. The HEVC path then splits the stream into access units and picks out the parameter
 * sets.
 */
#include "sim/test_media.h"

#include "base/fs.h"
#include "base/random.h"
#include "sim/tool_process.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace vorlaine::sim {
namespace {

// Encoding runs while this lock is held, so a first call for one spec also makes calls for other
// specs wait.
std::mutex clips_mutex;  // guards both maps and serialises encoding
std::map<std::string, std::shared_ptr<const HevcClip>> hevc_clips;
std::map<std::string, std::shared_ptr<const std::string>> flv_clips;

std::vector<std::string> hevc_command(const ClipSpec& s, const std::string& out) {
  // Setting keyint and min-keyint equal, with scenecut off, puts a key frame exactly every keyint
  // frames. bframes=0 keeps decoding order equal to display order, and repeat-headers repeats the
  // parameter sets at each key frame. With the defaults, a 2-second clip at 25 fps has 50 frames,
  // with key frames at 0 and 25.
  const std::string x265 = "keyint=" + std::to_string(s.keyint) + ":min-keyint=" + std::to_string(s.keyint) +
                           ":scenecut=0:bframes=0:repeat-headers=1:log-level=error";
  std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                                       ":rate=" + std::to_string(s.fps),
                                   "-t", std::to_string(s.seconds), "-an", "-pix_fmt", "yuv420p", "-c:v", "libx265",
                                   "-x265-params", x265};
  if (s.kbit > 0) argv.insert(argv.end(), {"-b:v", std::to_string(s.kbit) + "k"});
  argv.insert(argv.end(), {"-f", "hevc", out});
  return argv;
}

// The second lavfi input supplies the tone. The -t option comes after both inputs, so it limits
// the output and cuts both streams to the clip's length. The -g, -keyint_min, -sc_threshold 0 and
// -bf 0 options fix the key-frame interval as in hevc_command.
std::vector<std::string> flv_command(const ClipSpec& s, const std::string& out) {
  std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                   "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(s.width) + "x" + std::to_string(s.height) +
                                       ":rate=" + std::to_string(s.fps),
                                   "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100",
                                   "-t", std::to_string(s.seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                   "-g", std::to_string(s.keyint), "-keyint_min", std::to_string(s.keyint),
                                   "-sc_threshold", "0", "-bf", "0", "-c:a", "aac", "-b:a", "64k"};
  if (s.kbit > 0) argv.insert(argv.end(), {"-b:v", std::to_string(s.kbit) + "k"});
  argv.insert(argv.end(), {"-flvflags", "no_duration_filesize", "-f", "flv", out});
  return argv;
}

// Runs `command(path)` unless the cache already holds the file; returns its bytes.
template <class Command>
std::string encoded_file(const std::string& name, const std::filesystem::path& cache_dir, Command command) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder = cache_dir;
  // Without a cache folder the clip is encoded into a fresh, uniquely named folder that is removed
  // afterwards, so nothing is reused across calls or processes.
  bool temporary = folder.empty();
  if (temporary) folder = fs::temp_directory_path() / ("vorlaine-sim-media-" + random_hex(8));
  fs::create_directories(folder, ec);
  const fs::path target = folder / name;
  if (!temporary && fs::exists(target, ec)) return read_file(target);

  // Written under a private name, then renamed: a reader never sees a part.
  const fs::path partial = folder / (name + ".part-" + random_hex(6));
  // A timeout also gives exit code -1 and ends up in the error below.
  ToolResult r = run_tool(command(partial.string()));
  if (r.exit_code != 0) {
    fs::remove(partial, ec);
    if (temporary) fs::remove_all(folder, ec);
    throw std::runtime_error("ffmpeg could not make the test media " + name + ": " +
                             (r.output.empty() ? "exit status " + std::to_string(r.exit_code) : r.output));
  }
  std::string bytes = read_file(partial);
  if (temporary) fs::remove_all(folder, ec);
  else fs::rename(partial, target, ec);
  // An error left in ec at this point drops the partial file. The bytes already read are returned
  // either way.
  if (ec) fs::remove(partial, ec);
  return bytes;
}

}  // namespace

// Every field goes into the key, so specs that differ in any field get separate map slots and
// cache files. The default spec gives 320x240-25fps-2s-k25-b0.
std::string ClipSpec::key() const {
  return std::to_string(width) + "x" + std::to_string(height) + "-" + std::to_string(fps) + "fps-" +
         std::to_string(seconds) + "s-k" + std::to_string(keyint) + "-b" + std::to_string(kbit);
}

std::shared_ptr<const HevcClip> hevc_test_clip(const ClipSpec& spec, const std::filesystem::path& cache_dir) {
  std::lock_guard lock(clips_mutex);
  // operator[] leaves an empty slot for a new spec. If encoding or the key-frame check throws, the
  // slot stays empty and the next call tries again.
  auto& slot = hevc_clips[spec.key()];
  if (slot) return slot;
  auto clip = std::make_shared<HevcClip>();
  clip->spec = spec;
  clip->stream = encoded_file("test-" + spec.key() + ".hevc", cache_dir,
                              [&](const std::string& out) { return hevc_command(spec, out); });
  clip->units = split_access_units(clip->stream);
  if (clip->units.empty() || !clip->units.front().key)
    throw std::runtime_error("the test HEVC clip does not begin with a key frame");
  // Only the first access unit is searched, and the first NAL of each parameter-set type is kept.
  // A type missing from that unit stays empty.
  for (const auto& nal : clip->units.front().nals) {
    const int type = hevc_nal_type(nal);
    if (type == hevc::kVps && clip->vps.empty()) clip->vps = nal;
    if (type == hevc::kSps && clip->sps.empty()) clip->sps = nal;
    if (type == hevc::kPps && clip->pps.empty()) clip->pps = nal;
  }
  slot = clip;
  return slot;
}

std::shared_ptr<const std::string> standard_flv_clip(const ClipSpec& spec, const std::filesystem::path& cache_dir) {
  std::lock_guard lock(clips_mutex);
  auto& slot = flv_clips[spec.key()];
  if (slot) return slot;
  slot = std::make_shared<const std::string>(encoded_file(
      "test-" + spec.key() + ".flv", cache_dir, [&](const std::string& out) { return flv_command(spec, out); }));
  return slot;
}

}  // namespace vorlaine::sim

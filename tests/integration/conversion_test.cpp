// Segments made from the simulated camera's real HEVC and G.711, converted by
// the real ffmpeg.
#include "flv2mp4.h"

#include "base/fs.h"
#include "base/process.h"
#include "sim/camera_stream.h"
#include "sim/private_flv.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace vorlaine::flv2mp4 {
namespace {

using testing::TempDir;

// Fixed directory under the system temp directory that every CameraStream built here is given as
// its media cache.
fs::path media_cache() { return fs::temp_directory_path() / "vorlaine-test-media"; }

// The FLV bytes a recorder would write for `messages` media messages of a camera.
std::string recorded_segment(sim::CameraProfile profile, int messages) {
  sim::CameraStream stream(profile, sim::StreamShape{}, media_cache());
  std::string file;
  // Only media messages count toward `messages` and go into the result. The other relay message
  // kinds the stream mixes in are skipped, so the bytes are contiguous FLV that begin with the
  // stream's header chunk.
  for (int got = 0; got < messages;) {
    auto m = stream.next();
    if (m.kind != sim::RelayMessage::Kind::media) continue;
    file += m.payload;
    ++got;
  }
  return file;
}

// Streams of a media file as ffprobe reports them ("hevc,aac").
std::string probe(const fs::path& file) {
  // ffprobe prints one codec name per line for each stream of the file, and the run has up to 60
  // seconds.
  auto r = run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()},
                       std::chrono::seconds(60));
  std::string out;
  // Newlines become commas and trailing commas are trimmed. For example, "hevc\naac\n" becomes
  // "hevc,aac," and then "hevc,aac".
  for (char c : r.out) out += c == '\n' ? ',' : c;
  while (!out.empty() && out.back() == ',') out.pop_back();
  return out;
}

// Each test gets its own temp dir holding a 120-message segment at a camera/date/time-shaped path,
// plus a shell wrapper that stands in for the ffmpeg program.
class Conversion : public ::testing::Test {
 protected:
  void SetUp() override {
    segment = dir.path() / "cam_xxxxS_01" / "2026-10-12" / "143000.flv";
    fs::create_directories(segment.parent_path());
    write_file_atomic(segment, recorded_segment({}, 120));
    // ffmpeg behind a wrapper that counts its runs and can refuse the audio.
    wrapper = dir.path() / "ffmpeg-wrapper";
    // Each run of the wrapper appends one line to `runs`. While the `refuse-audio` file exists,
    // any invocation whose arguments include -c:a exits 1 before ffmpeg starts, so only runs
    // without an audio encoder get through.
    write_file_atomic(wrapper,
                      "#!/bin/sh\n"
                      "echo run >> '" + (dir.path() / "runs").string() + "'\n"
                      "if [ -e '" + (dir.path() / "refuse-audio").string() + "' ]; then\n"
                      "  for a in \"$@\"; do [ \"$a\" = \"-c:a\" ] && { echo 'audio refused' >&2; exit 1; }; done\n"
                      "fi\n"
                      "exec ffmpeg \"$@\"\n", 0755);
    ::chmod(wrapper.c_str(), 0755);
  }
  // Counts one run per line written by the wrapper. Any read failure, including no run having
  // created the file yet, counts as 0.
  int runs() {
    try {
      std::string text = read_file(dir.path() / "runs");
      return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    } catch (...) {
      return 0;
    }
  }
  // The conversion's record is the JSON sidecar named after the cached mp4 with ".meta" appended.
  Json record() { return Json::parse(read_file(cached_mp4_for(segment).string() + ".meta")); }

  TempDir dir;
  fs::path segment, wrapper;
};

TEST_F(Conversion, PlayableMp4HasHevcAndAacAndIsCached) {
  FfmpegLocator locator(wrapper.string(), {});
  fs::path mp4 = ensure_playable_mp4(segment, locator);
  EXPECT_EQ(mp4, cached_mp4_for(segment));
  EXPECT_EQ(probe(mp4), "hevc,aac");
  EXPECT_EQ(runs(), 1);
  Json meta = record();
  struct stat st {};
  ::stat(segment.c_str(), &st);
  // The record's size and mtime must match the segment as stat sees it. mtime_ns is seconds times
  // 1e9 plus nanoseconds, so 1 s and 5 ns give 1000000005.
  EXPECT_EQ(meta["size"], st.st_size);
  EXPECT_EQ(meta["mtime_ns"], static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
  EXPECT_EQ(meta["cache_ver"], 2);
  EXPECT_GT(meta["audio_packets"].get<long long>(), 0);
  const std::string text = read_file(cached_mp4_for(segment).string() + ".meta");
  // Beyond the values, the exact text layout is checked: size comes first, and cache_ver is
  // followed directly by audio_packets.
  EXPECT_TRUE(text.starts_with("{\"size\": ")) << text;
  EXPECT_NE(text.find(", \"cache_ver\": 2, \"audio_packets\": "), std::string::npos) << text;

  // The segment and the record are unchanged, so no new run happens. With the third argument true,
  // a run happens anyway.
  ensure_playable_mp4(segment, locator);
  EXPECT_EQ(runs(), 1);  // served from the cache
  ensure_playable_mp4(segment, locator, true);
  EXPECT_EQ(runs(), 2);  // forced

  // Only cache_ver is changed in the record, which is enough to force a new conversion.
  Json old = record();
  old["cache_ver"] = 1;
  write_file_atomic(cached_mp4_for(segment).string() + ".meta", old.dump());
  ensure_playable_mp4(segment, locator);
  EXPECT_EQ(runs(), 3);  // an older cache version is made again

  // A grown segment is converted again.
  std::string more = read_file(segment) + recorded_segment({}, 10).substr(13);
  // substr(13) drops the 13-byte FLV file start of the extra recording, so only its tags are
  // appended and the segment's size and mtime change.
  write_file_atomic(segment, more);
  ensure_playable_mp4(segment, locator);
  EXPECT_EQ(runs(), 4);
  // After the reconversions, no leftover conversion temp file may remain beside the segment.
  for (const auto& e : fs::directory_iterator(segment.parent_path()))
    EXPECT_FALSE(is_conversion_temp(e.path().filename().string())) << e.path();
}

TEST_F(Conversion, RefusedAudioGivesAVideoOnlyMp4) {
  // With audio refused, the first run fails. The two counted runs show that a second run without
  // -c:a produced the video-only mp4.
  write_file_atomic(dir.path() / "refuse-audio", "");
  FfmpegLocator locator(wrapper.string(), {});
  fs::path mp4 = ensure_playable_mp4(segment, locator);
  EXPECT_EQ(probe(mp4), "hevc");
  EXPECT_EQ(record()["audio_packets"], 0);
  EXPECT_EQ(runs(), 2);
}

TEST_F(Conversion, TooLittleAudioMeansVideoOnly) {
  // One tag of 159 bytes of audio: under the 160 that make a track.
  std::string file = sim::flv_file_start();
  // Video tags come from a camera with no audio, with their own file start cut off. A single audio
  // tag is then appended after them.
  std::string video = recorded_segment({.audio = sim::AudioContent::none}, 60);
  file += video.substr(13);
  file += sim::flv_tag(sim::flv::kAudioTag, 0, std::string(159, '\xd5'));
  write_file_atomic(segment, file);
  FfmpegLocator locator(wrapper.string(), {});
  fs::path out = dir.path() / "out" / "x.mp4";
  // convert_to_mp4 writes to the given path rather than the cache and returns the record as JSON.
  Json result = convert_to_mp4(segment, out, locator);
  EXPECT_EQ(result["audio_packets"], 0);
  EXPECT_EQ(result["audio_fmt"], "");
  EXPECT_EQ(result["audio_bytes"], 0);
  EXPECT_EQ(result["cache_ver"], 2);
  EXPECT_GT(result["frames"].get<long long>(), 0);
  // mp4_bytes must equal the size of the written output file.
  EXPECT_EQ(result["mp4_bytes"], fs::file_size(out));
  EXPECT_EQ(probe(out), "hevc");
}

TEST_F(Conversion, MulawSilenceIsRecognised) {
  // A μ-law camera sending only silence must still be detected as "mulaw", and its audio still
  // becomes an aac stream.
  write_file_atomic(segment, recorded_segment({.law = sim::AudioLaw::mulaw, .audio = sim::AudioContent::silence}, 60));
  FfmpegLocator locator(wrapper.string(), {});
  Json result = convert_to_mp4(segment, dir.path() / "m.mp4", locator);
  EXPECT_EQ(result["audio_fmt"], "mulaw");
  EXPECT_EQ(probe(dir.path() / "m.mp4"), "hevc,aac");
}

TEST_F(Conversion, MissingFfmpeg) {
  // PATH is saved here and restored after the try, because it points at a directory that does not
  // exist while the conversion is attempted.
  const char* old_path = std::getenv("PATH");
  std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
  // Neither the configured program nor the search directory exists, so no ffmpeg can be found at
  // all.
  FfmpegLocator locator((dir.path() / "no-such-ffmpeg").string(), dir.path() / "empty");
  try {
    ensure_playable_mp4(segment, locator);
    ADD_FAILURE() << "converted without ffmpeg";
  } catch (const ConversionError& e) {
    // The exception text is compared byte for byte.
    EXPECT_STREQ(e.what(), "缺少 ffmpeg");
  }
  ::setenv("PATH", saved.c_str(), 1);
  // A failed lookup must leave neither the cached mp4 nor its record behind.
  EXPECT_FALSE(fs::exists(cached_mp4_for(segment)));
  EXPECT_FALSE(fs::exists(cached_mp4_for(segment).string() + ".meta"));
}

TEST_F(Conversion, KilledAtTheTimeLimit) {
  // The wrapper now only sleeps for 30 s, far past the 300 ms limit passed below, so the run can
  // only end by being killed.
  write_file_atomic(wrapper, "#!/bin/sh\nsleep 30\n", 0755);
  ::chmod(wrapper.c_str(), 0755);
  FfmpegLocator locator(wrapper.string(), {});
  try {
    ensure_playable_mp4(segment, locator, false, {.limit = std::chrono::milliseconds(300)});
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    // Only part of the message is required: it must contain the timeout wording.
    EXPECT_NE(std::string(e.what()).find("超时"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(cached_mp4_for(segment).string() + ".meta"));
}

TEST_F(Conversion, ConcurrentFirstRequestsShareOneConversion) {
  // Three threads ask for the same uncached segment at once. A single counted run shows they
  // shared one conversion, and each thread must still get the cache path back.
  FfmpegLocator locator(wrapper.string(), {});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      if (ensure_playable_mp4(segment, locator) == cached_mp4_for(segment)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(probe(cached_mp4_for(segment)), "hevc,aac");
}

}  // namespace
}  // namespace vorlaine::flv2mp4

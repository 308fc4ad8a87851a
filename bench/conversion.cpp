// Converting a 10-minute segment at 1.5 Mbit/s made by the simulated camera.
// Budgets: the playable conversion takes at most 1.25 x the time of the same
// ffmpeg command line run alone on already-extracted inputs, and the
// converting process peaks at most 1.5 x the segment's size in memory.
#include "bench_support.h"

#include "base/fs.h"
#include "base/process.h"
#include "flv2mp4.h"
#include "sim/camera_stream.h"
#include "support/server_process.h"

#include <sys/resource.h>
#include <sys/wait.h>

using namespace vorlaine;

// The conversion alone, in a fresh process: `bench_conversion --convert SEGMENT FFMPEG`.
int convert_only(const char* segment, const char* ffmpeg) {
  flv2mp4::FfmpegLocator locator(ffmpeg, {});
  try {
    flv2mp4::ensure_playable_mp4(segment, locator);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "conversion failed: %s\n", e.what());
    return 1;
  }
  // The process's own high-water mark (the ffmpeg child is not in it).
  std::string status = read_file("/proc/self/status");
  auto at = status.find("VmHWM:");
  std::printf("%ld\n", at == std::string::npos ? 0L : std::strtol(status.c_str() + at + 6, nullptr, 10));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--convert") return convert_only(argv[2], argv[3]);
  testing::TempDir dir;
  const fs::path segment = dir.path() / "cam_xxxxS_01" / "2026-10-12" / "120000.flv";
  fs::create_directories(segment.parent_path());
  {
    sim::CameraProfile profile;
    profile.clip.seconds = 20;
    profile.clip.kbit = 1500;
    sim::CameraStream camera(profile, {}, fs::temp_directory_path() / "vorlaine-bench-media");
    std::string file;
    for (;;) {
      auto m = camera.next();
      if (m.due_ms > 600000) break;
      if (m.kind == sim::RelayMessage::Kind::media) file += m.payload;
    }
    write_file_atomic(segment, file);
  }
  const double segment_mb = static_cast<double>(fs::file_size(segment)) / 1048576.0;
  const std::string ffmpeg = find_on_path("ffmpeg");

  // Reference: the same command line alone on inputs extracted beforehand.
  std::string content = read_file(segment);
  auto hevc = flv2mp4::extract_hevc(content);
  auto audio = flv2mp4::extract_g711(content);
  write_file_atomic(dir.path() / "in.h265", hevc.stream);
  write_file_atomic(dir.path() / "in.g711", audio.bytes);
  content.clear();
  auto t0 = std::chrono::steady_clock::now();
  auto ref = run_process(flv2mp4::ffmpeg_arguments(ffmpeg, (dir.path() / "in.h265").string(), audio.format,
                                                   (dir.path() / "in.g711").string(), (dir.path() / "ref.mp4").string()),
                         std::chrono::seconds(600));
  const double reference_s = bench::seconds_since(t0);
  if (ref.exit_code != 0) {
    std::fprintf(stderr, "reference ffmpeg failed: %s\n", ref.err.c_str());
    return 1;
  }

  // The conversion in a process of its own, so its peak memory is its own.
  t0 = std::chrono::steady_clock::now();
  auto converted = run_process({"/proc/self/exe", "--convert", segment.string(), ffmpeg}, std::chrono::seconds(900));
  const double convert_s = bench::seconds_since(t0);
  if (converted.exit_code != 0) {
    std::fprintf(stderr, "%s", converted.err.c_str());
    return 1;
  }
  const double peak_mb = std::strtod(converted.out.c_str(), nullptr) / 1024.0;

  std::printf("segment %.1f MB; ffmpeg alone %.2f s; playable conversion %.2f s; converting process peak %.1f MB\n",
              segment_mb, reference_s, convert_s, peak_mb);
  bench::report("conversion-time", convert_s / reference_s, "x ffmpeg alone", "1.25 x");
  bench::report("conversion-memory", peak_mb / segment_mb, "x segment size", "1.5 x");
  return 0;
}

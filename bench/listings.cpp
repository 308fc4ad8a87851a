// The playback listings over a recording tree of 16 cameras x 90 days x 144
// segments (sparse files: sizes without data). Reports the time of each
// listing; the overview reads only names and sizes, never file contents.
#include "bench_support.h"

#include "playback.h"
#include "support/server_process.h"

#include <cstdio>

using namespace vorlaine;
namespace fs = std::filesystem;

// Builds the tree, takes one listing of each kind to pick a camera and a date, then times each
// listing.
int main() {
  testing::TempDir dir;
  const fs::path root = dir.path() / "rec";
  auto t0 = std::chrono::steady_clock::now();
  for (int cam = 0; cam < 16; ++cam) {
    char camera[64];
    // The trailing hex field is cam * 7919, giving each camera a distinct folder name.
    std::snprintf(camera, sizeof camera, "cam%02d_xxxxS_%012x", cam, cam * 7919);
    for (int day = 0; day < 90; ++day) {
      char date[16];
      // Day 44 gives month 7 + 1 = 8 and day 1 + 14 = 15, so "2026-08-15"; the 90 days cover
      // months 7 to 9, days 1 to 30 each.
      std::snprintf(date, sizeof date, "2026-%02d-%02d", 7 + day / 30, 1 + day % 30);
      fs::path folder = root / camera / date;
      fs::create_directories(folder);
      for (int seg = 0; seg < 144; ++seg) {
        char name[16];
        // Six segments per hour at 10-minute steps: seg 13 becomes "021000.flv".
        std::snprintf(name, sizeof name, "%02d%02d00.flv", seg / 6, seg % 6 * 10);
        std::FILE* f = std::fopen((folder / name).c_str(), "wb");
        std::fclose(f);
        // Gives a 110 MiB size without writing data, so the file stays sparse.
        fs::resize_file(folder / name, 110u << 20);
      }
    }
  }
  std::printf("tree of %d files made in %.1f s\n", 16 * 90 * 144, bench::seconds_since(t0));

  // One untimed call, then the mean of five timed calls in milliseconds.
  auto timed = [](const char* what, auto fn) {
    fn();  // warm the folder cache
    auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) fn();
    double ms = bench::seconds_since(start) * 1000 / kRounds;
    std::printf("bench listing-%s: %.3f ms (budget: reported)\n", what, ms);
  };
  Json overview = playback::overview(root);
  const std::string camera = overview["cameras"][7]["folder"];
  // at(44) throws if fewer than 45 dates are listed.
  const std::string date = playback::list_dates(root, camera).at(44);
  std::printf("overview lists %zu cameras; %s on %s holds %zu segments\n", overview["cameras"].size(), camera.c_str(),
              date.c_str(), playback::list_segments(root, camera, date).size());
  timed("overview", [&] { return playback::overview(root); });
  timed("dates", [&] { return playback::list_dates(root, camera); });
  timed("segments", [&] { return playback::list_segments(root, camera, date); });
  return 0;
}

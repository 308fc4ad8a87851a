/*
 * Unit tests for the recording-storage helpers: the byte quota derived from storage and reserve
 * settings, the folder and file name patterns that mark recordings, and the operations that walk a
 * recording root. The Tree fixture builds camera/date/file trees under a temporary directory with
 * chosen sizes and modification times. Listing order, usage totals, oldest-first deletion under a
 * quota, two-stage removal of empty folders and the usage summary can then be checked against
 * exact numbers. Files whose names or folders do not match the patterns are planted beside real
 * ones to show they are neither counted nor deleted.
 */
#include "storage_loop.h"

#include "base/fs.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

namespace vorlaine::storage_loop {
namespace {

using testing::TempDir;
constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;

// usable_bytes scales storage in GiB by the share left after the reserve and cuts the result to
// whole bytes. The reserve is clamped to 0–90 and a null reserve counts as 0; null or non-positive
// storage gives 0. 1e-9 GiB is about 1.07 bytes, cut to 1.
TEST(Quota, UsableBytes) {
  struct Case {
    Json storage, reserve;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Case>{
           {1700, 10, 1530 * kGiB},
           {100, 95, 10737418239},  // 95 counts as 90; 100 x 0.09999999999999998 x 1024^3, cut
           {100, -5, 100 * kGiB},
           {100, nullptr, 100 * kGiB},
           {0, 10, 0},
           {nullptr, 10, 0},
           {-5, 10, 0},
           {1.5, 0, 1610612736},
           {0.000000001, 0, 1},
       })
    EXPECT_EQ(usable_bytes(c.storage, c.reserve), c.expected) << c.storage << " " << c.reserve;
  // With only storage given, the reserve is 10%: 1 GiB × 9 / 10 = 966367641.6, cut to 966367641.
  EXPECT_EQ(usable_bytes(1), kGiB * 9 / 10);
}

// A camera folder needs an underscore with text on both sides and may not start with a dot. A date
// folder is YYYY-MM-DD with a real month and a day from 01. A recording is a valid HHMMSS time
// ending in .flv, optionally followed by .play.mp4 and then .meta.
TEST(RecordingTree, NamesThatCount) {
  for (const char* n : {"客厅_xxxxS_847ab6cca444", "cam_1", "Front_door_abc"}) EXPECT_TRUE(is_camera_folder_name(n)) << n;
  for (const char* n : {"_abc", ".hidden_x", "nounderscore", "cam_", ""}) EXPECT_FALSE(is_camera_folder_name(n)) << n;
  for (const char* n : {"2026-10-12", "1999-01-31"}) EXPECT_TRUE(is_date_folder_name(n)) << n;
  for (const char* n : {"2026-13-01", "2026-1-12", "2026_10_12", "2026-10-12x", "2026-10-00"})
    EXPECT_FALSE(is_date_folder_name(n)) << n;
  for (const char* n : {"134524.flv", "000000.flv.play.mp4", "235959.flv.play.mp4.meta"})
    EXPECT_TRUE(is_recording_file_name(n)) << n;
  for (const char* n : {"134524.mp4", "246000.flv", "1345.flv", "134524.flv.tmp", "movie.flv", "134524.flv.play.mp4.part",
                        "134524.ts"})
    EXPECT_FALSE(is_recording_file_name(n)) << n;
}

// Every file placed through put lands under rec/ in the fixture's temporary directory.
class Tree : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "rec"; }

  // Writes a file of `size` bytes with the modification time base + `age_rank` seconds.
  fs::path put(const std::string& rel, std::size_t size, int when) {
    fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    write_file_atomic(p, std::string(size, 'x'));
    // The time is 1700000000 + when seconds on the file clock, so equal values give equal
    // timestamps and the listing then falls back to path order.
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000 + when)));
    return p;
  }
  // Paths from list_media_sorted, made relative to rec/, in the order returned.
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& f : list_media_sorted(root())) out.push_back(fs::relative(f.path, root()).string());
    return out;
  }

  TempDir dir;
};

// Order is by modification time, then by path for ties (cam_a before cam_b at time 5). The
// 1000-byte decoys are skipped, so usage is 10 + 10 + 10 + 20 = 50, and a missing root lists
// nothing.
TEST_F(Tree, ListsOnlyRecordingFilesOldestFirstThenByPath) {
  put("cam_b/2026-10-12/100000.flv", 10, 5);
  put("cam_a/2026-10-12/100000.flv", 10, 5);
  put("cam_a/2026-10-12/090000.flv", 10, 1);
  put("cam_a/2026-10-12/090000.flv.play.mp4", 20, 9);
  put("cam_a/2026-10-12/holiday.mp4", 1000, 0);   // a user's video
  put("cam_a/notes/090000.flv", 1000, 0);         // not a date folder
  put("videos/2026-10-12/090000.flv", 1000, 0);   // not a camera folder
  put("090000.flv", 1000, 0);                      // loose in the root
  EXPECT_EQ(listed(), (std::vector<std::string>{"cam_a/2026-10-12/090000.flv", "cam_a/2026-10-12/100000.flv",
                                                "cam_b/2026-10-12/100000.flv", "cam_a/2026-10-12/090000.flv.play.mp4"}));
  EXPECT_EQ(dir_usage_bytes(root()), 50);
  EXPECT_TRUE(list_media_sorted(dir.path() / "missing").empty());
}

// Following the link to cam_a would double the total; usage stays at the 10 bytes of the real
// file.
TEST_F(Tree, LinkedFoldersAreNotFollowed) {
  put("cam_a/2026-10-12/090000.flv", 10, 1);
  fs::create_directory_symlink(root() / "cam_a", root() / "cam_link");
  EXPECT_EQ(dir_usage_bytes(root()), 10);
}

// Used bytes equal to the limit count as within quota. A limit of 0 or less returns ok false with
// a reason, no empty_dirs_removed member and nothing deleted.
TEST_F(Tree, WithinQuotaDeletesNothing) {
  put("cam_a/2026-10-12/090000.flv", 100, 1);
  put("cam_a/2026-10-13/090000.flv", 100, 2);
  EXPECT_EQ(dump_compact(enforce_quota(root(), 200, {})),
            R"({"ok":true,"used_bytes":200,"max_bytes":200,"deleted":[],"freed_bytes":0,"empty_dirs_removed":0})");
  EXPECT_EQ(dump_compact(enforce_quota(root(), 0, {})),
            R"({"ok":false,"reason":"max_bytes<=0","used_bytes":200,"max_bytes":0,"deleted":[],"freed_bytes":0})");
  EXPECT_EQ(dir_usage_bytes(root()), 200);
}

// The recordings total 400 bytes against a limit of 250. The open segment at time 0 is protected
// even though its path is given through '..', so deletion starts at time 1: a2, then b, reaching
// 200 and stopping. c and the user's mine.flv are never touched.
TEST_F(Tree, DeletesOldestFirstSkippingProtectedAndUserFiles) {
  fs::path open_segment = put("cam_a/2026-10-12/080000.flv", 100, 0);  // oldest, being written
  fs::path b = put("cam_b/2026-10-12/080000.flv", 100, 1);
  fs::path a2 = put("cam_a/2026-10-12/090000.flv", 100, 1);  // same time: path order puts cam_a first
  fs::path c = put("cam_a/2026-10-13/100000.flv", 100, 3);
  fs::path users = put("cam_a/2026-10-12/mine.flv", 500, 0);
  Json r = enforce_quota(root(), 250, {root() / "cam_a" / "2026-10-12" / ".." / "2026-10-12" / "080000.flv"});
  EXPECT_EQ(r["deleted"], Json::array({a2.string(), b.string()}));
  EXPECT_EQ(r["freed_bytes"], 200);
  EXPECT_EQ(r["used_bytes"], 200);
  EXPECT_EQ(r["over_quota"], false);
  EXPECT_EQ(r["empty_dirs_removed"], 1);  // cam_b's date folder; cam_b itself goes next pass
  EXPECT_TRUE(fs::exists(open_segment));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(fs::exists(users));
  // The member order of the result record is part of what is checked.
  std::string keys;
  for (auto& [k, v] : r.items()) keys += k + ",";
  EXPECT_EQ(keys, "ok,used_bytes,max_bytes,deleted,freed_bytes,empty_dirs_removed,over_quota,");
}

// When only protected files are left, the pass ends with used bytes still above the limit and
// over_quota true.
TEST_F(Tree, StillOverQuotaWhenOnlyProtectedFilesRemain) {
  fs::path open_segment = put("cam_a/2026-10-12/080000.flv", 100, 0);
  put("cam_a/2026-10-12/090000.flv", 100, 1);
  Json r = enforce_quota(root(), 50, {open_segment});
  EXPECT_EQ(r["over_quota"], true);
  EXPECT_EQ(r["used_bytes"], 100);
  EXPECT_TRUE(fs::exists(open_segment));
}

// Each pass removes only folders that are empty when it looks: the first removes cam_a's two date
// folders, the second the now-empty cam_a. A folder holding a non-recording file stays, as do the
// date folder under mine (not a camera folder name) and the root itself. A missing root gives 0.
TEST_F(Tree, EmptyFoldersGoOverTwoPassesAndForeignFilesKeepTheirFolder) {
  fs::create_directories(root() / "cam_a" / "2026-10-12");
  fs::create_directories(root() / "cam_a" / "2026-10-13");
  put("cam_b/2026-10-12/note.txt", 1, 0);
  fs::create_directories(root() / "mine" / "2026-10-12");
  EXPECT_EQ(prune_empty_dirs(root()), 2);
  EXPECT_TRUE(fs::exists(root() / "cam_a"));
  EXPECT_EQ(prune_empty_dirs(root()), 1);
  EXPECT_FALSE(fs::exists(root() / "cam_a"));
  EXPECT_TRUE(fs::exists(root() / "cam_b" / "2026-10-12"));
  EXPECT_TRUE(fs::exists(root() / "mine" / "2026-10-12"));
  EXPECT_TRUE(fs::exists(root()));
  EXPECT_EQ(prune_empty_dirs(dir.path() / "missing"), 0);
}

// 1 MiB is used against 1530 GiB, so max is 1642824990720 bytes and free is max less used. GB
// values are rounded to three decimals: 1 MiB shows as 0.001 and free as 1529.999.
TEST_F(Tree, UsageSummary) {
  put("cam_a/2026-10-12/090000.flv", 1024 * 1024, 0);
  EXPECT_EQ(dump_compact(usage_summary(root(), 1700, 10)),
            R"({"record_dir":")" + root().string() +
                R"(","used_bytes":1048576,"used_gb":0.001,"max_bytes":1642824990720,"max_gb":1530.0,"free_bytes":1642823942144,"free_gb":1529.999,"usage_percent":0.0})");
  // With storage 0 the percentage is the integer 0 and free is 0; an empty root path reports 0
  // used.
  Json zero = usage_summary(root(), 0, 10);
  EXPECT_EQ(dump_compact(zero["usage_percent"]), "0");
  EXPECT_EQ(zero["free_bytes"], 0);
  EXPECT_EQ(usage_summary(fs::path(), 1, 0)["used_bytes"], 0);
}

}  // namespace
}  // namespace vorlaine::storage_loop

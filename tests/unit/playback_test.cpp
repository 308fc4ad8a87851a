/*
 * Tests the playback side against a recording tree built on disk: splitting camera folder names
 * into name and id, turning segment file names into time labels, listing cameras, dates and
 * segments, resolving a requested relative path to a media file, the overview message and reading
 * record_dir from settings. The Library fixture's put writes a file of a given size filled with
 * 'x' under a temporary rec folder, creating parents, so each test lays out exactly the files it
 * needs.
 */
#include "playback.h"

#include "base/fs.h"
#include "support/server_process.h"

#include <gtest/gtest.h>

namespace vorlaine::playback {
namespace {

using testing::TempDir;

TEST(CameraFolder, NameAndIdRules) {
  struct Case {
    std::string folder, name, id;
  };
  // The split happens at the last xxxxS_ marker in either case; a marker at the very start or no
  // marker leaves name and id both equal to the whole folder, and an empty id after the marker is
  // kept.
  for (const auto& c : std::vector<Case>{
           {"客厅_xxxxS_847ab6cca444", "客厅", "xxxxS_847ab6cca444"},
           {"客厅_XXXXS_847AB6CCA444", "客厅", "XXXXS_847AB6CCA444"},
           {"a_xxxxS_12_xxxxS_34", "a_xxxxS_12", "xxxxS_34"},
           {"前门_xxxxS_12zz", "前门", "xxxxS_12zz"},
           {"_xxxxS_abc", "_xxxxS_abc", "_xxxxS_abc"},
           {"garage", "garage", "garage"},
           {"x_xxxxS_", "x", "xxxxS_"},
       }) {
    auto [name, id] = split_camera_folder(c.folder);
    EXPECT_EQ(name, c.name) << c.folder;
    EXPECT_EQ(id, c.id) << c.folder;
  }
}

TEST(TimeLabel, Table) {
  // Only a stem made wholly of at least six digits becomes HH:MM:SS from its first six; anything
  // else, a cached .play.mp4 name included, keeps its stem.
  for (auto [file, label] : std::vector<std::pair<std::string, std::string>>{
           {"143000.flv", "14:30:00"}, {"1430001.flv", "14:30:00"}, {"clip.mkv", "clip"}, {"14300.flv", "14300"},
           {"14a000.flv", "14a000"}, {"143000.flv.play.mp4", "143000.flv.play"}})
    EXPECT_EQ(time_label(file), label) << file;
}

class Library : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "rec"; }
  void put(const std::string& rel, std::size_t size) {
    fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    write_file_atomic(p, std::string(size, 'x'));
  }
  TempDir dir;
};

TEST_F(Library, CamerasNeedMediaOfMoreThan64Bytes) {
  // A media file of 65 bytes counts and one of 64 does not; hidden folders, folders with only text
  // files and loose files at the root give no camera.
  put("客厅_xxxxS_847ab6cca444/2026-10-12/143000.flv", 65);
  put("客厅_xxxxS_847ab6cca444/2026-10-13/143000.flv", 10);          // too small: no media
  put("客厅_xxxxS_847ab6cca444/2026-10-11/143000.flv.play.mp4", 100);  // caches count as media
  put("tiny_xxxxS_01/2026-10-12/143000.flv", 64);
  put(".hidden_xxxxS_01/2026-10-12/143000.flv", 1000);
  put("garage/deep/er/clip.ts", 1000);
  put("notes/readme.txt", 1000);
  put("loose.flv", 1000);
  Json cams = list_cameras(root());
  ASSERT_EQ(cams.size(), 2u) << cams.dump();
  // garage has media only two folders down, so it is a camera with no dates; the expected order
  // puts it first.
  EXPECT_EQ(cams[0], Json::parse(R"({"folder":"garage","name":"garage","deviceId":"garage","date_count":0,"latest_date":""})"));
  EXPECT_EQ(cams[1]["folder"], "客厅_xxxxS_847ab6cca444");
  EXPECT_EQ(cams[1]["date_count"], 2);
  EXPECT_EQ(cams[1]["latest_date"], "2026-10-12");  // the newest date has no media
  // list_dates returns every date folder in ascending order, including 2026-10-13 whose only file
  // is too small.
  EXPECT_EQ(list_dates(root(), "客厅_xxxxS_847ab6cca444"),
            (std::vector<std::string>{"2026-10-11", "2026-10-12", "2026-10-13"}));
  EXPECT_TRUE(list_cameras(dir.path() / "missing").empty());
}

TEST_F(Library, SegmentsListing) {
  // 2 MiB plus 5243 bytes is 2.0050001 MiB, just over the tie, so size_mb rounds to 2.01.
  put("cam_xxxxS_01/2024-01-05/143000.flv", 2 * 1048576 + 5243);
  put("cam_xxxxS_01/2024-01-05/143000.flv.play.mp4", 100);
  put("cam_xxxxS_01/2024-01-05/143000.flv.play.mp4.meta", 10);
  put("cam_xxxxS_01/2024-01-05/143000.flv.play.mp4.tmp-ab12cd.mp4", 100);
  put("cam_xxxxS_01/2024-01-05/120000.mp4", 100);
  put("cam_xxxxS_01/2024-01-05/clip.MKV", 100);
  put("cam_xxxxS_01/2024-01-05/notes.txt", 100);
  put("cam_xxxxS_01/2024-01-05/sub/090000.flv", 100);
  Json segs = list_segments(root(), "cam_xxxxS_01", "2024-01-05");
  // The play cache, its .meta and .tmp files, the text file and the file in a subfolder are left
  // out, and clip.MKV shows the extension match ignores case.
  ASSERT_EQ(segs.size(), 3u) << segs.dump();
  EXPECT_EQ(segs[0]["name"], "120000.mp4");
  EXPECT_EQ(segs[0]["play_url"], segs[0]["url"]);
  EXPECT_EQ(segs[0]["needs_transcode"], false);
  Json flv = segs[1];
  EXPECT_EQ(flv["rel"], "cam_xxxxS_01/2024-01-05/143000.flv");
  EXPECT_EQ(flv["time"], "14:30:00");
  EXPECT_EQ(flv["size_mb"], 2.01);
  EXPECT_EQ(flv["url"], "/api/playback/file?rel=cam_xxxxS_01/2024-01-05/143000.flv");
  EXPECT_EQ(flv["play_url"], "/api/playback/playable?rel=cam_xxxxS_01/2024-01-05/143000.flv");
  EXPECT_EQ(flv["needs_transcode"], true);
  std::string keys;
  for (auto& [k, v] : flv.items()) keys += k + ",";
  EXPECT_EQ(keys, "name,rel,time,size,size_mb,mtime,url,play_url,needs_transcode,");
  EXPECT_EQ(segs[2]["time"], "clip");

  // Folders or dates with a separator, a dot entry, a colon or nothing at all, and a date that
  // does not exist, give an empty list rather than an error.
  for (auto [folder, date] : std::vector<std::pair<std::string, std::string>>{
           {"a/b", "2024-01-05"}, {"..", "2024-01-05"}, {".", "x"}, {"", "2024-01-05"}, {"cam_xxxxS_01", "../2024-01-05"},
           {"cam_xxxxS_01", "c:x"}, {"cam_xxxxS_01", "2024-01-06"}})
    EXPECT_TRUE(list_segments(root(), folder, date).empty()) << folder << " " << date;
  for (const char* folder : {"a/b", "..", ".", "", "a\\b", "missing"}) EXPECT_TRUE(list_dates(root(), folder).empty()) << folder;
}

TEST_F(Library, ResolveMedia) {
  put("cam/2024-01-05/143000.flv", 100);
  put("cam/2024-01-05/notes.txt", 100);
  // This file lands beside rec, outside the library, and the symlink below makes it reachable as
  // cam/escape.
  put("../outside/secret.flv", 100);
  fs::create_directory_symlink(dir.path() / "outside", root() / "cam" / "escape");
  struct Case {
    std::string rel;
    std::optional<MediaFailure> failure;
  };
  // Leading slashes and backslashes are accepted; a .. part is BadPath, a symlink leaving the tree
  // is OutOfTree, a missing path is NotFound even with a non-media extension, and only an existing
  // non-media file is NotMedia.
  for (const auto& c : std::vector<Case>{
           {"cam/2024-01-05/143000.flv", std::nullopt},
           {"/cam/2024-01-05/143000.flv", std::nullopt},
           {"\\cam\\2024-01-05\\143000.flv", std::nullopt},
           {"cam/../x.flv", MediaFailure::BadPath},
           {"..\\x.flv", MediaFailure::BadPath},
           {"cam/escape/secret.flv", MediaFailure::OutOfTree},
           {"cam/2024-01-05/notes.txt", MediaFailure::NotMedia},
           {"cam/2024-01-05/missing.txt", MediaFailure::NotFound},
           {"cam/2024-01-05/missing.flv", MediaFailure::NotFound},
           {"", MediaFailure::NotFound},
           {"cam", MediaFailure::NotFound},
       }) {
    auto r = resolve_media(root(), c.rel);
    if (c.failure) {
      ASSERT_TRUE(std::holds_alternative<MediaFailure>(r)) << c.rel;
      EXPECT_EQ(std::get<MediaFailure>(r), *c.failure) << c.rel;
    } else {
      ASSERT_TRUE(std::holds_alternative<fs::path>(r)) << c.rel;
      EXPECT_EQ(std::get<fs::path>(r), fs::canonical(root() / "cam/2024-01-05/143000.flv"));
    }
  }
}

TEST_F(Library, OverviewMessages) {
  // The message differs for no setting, a missing folder and an empty folder, and becomes empty
  // once a camera has media.
  EXPECT_EQ(dump_compact(overview(std::nullopt)), R"({"record_dir":"","cameras":[],"message":"未设置录像目录"})");
  EXPECT_EQ(overview(root())["message"], "录像目录尚不存在或为空");
  fs::create_directories(root());
  EXPECT_EQ(overview(root())["message"], "暂无录像文件");
  put("cam_xxxxS_01/2024-01-05/143000.flv", 100);
  Json o = overview(root());
  EXPECT_EQ(o["message"], "");
  EXPECT_EQ(o["record_dir"], root().string());
  EXPECT_EQ(o["cameras"].size(), 1u);
}

TEST(RecordRoot, TrimsAndExpandsHome) {
  // A blank or absent record_dir gives no root; otherwise it is trimmed and a leading ~ is
  // replaced by HOME.
  EXPECT_FALSE(record_root(Json::parse(R"({"record_dir":"   "})")));
  EXPECT_FALSE(record_root(Json::object()));
  EXPECT_EQ(*record_root(Json::parse(R"({"record_dir":" /data/rec "})")), fs::path("/data/rec"));
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(*record_root(Json::parse(R"({"record_dir":"~/rec"})")), fs::path("/home/tester/rec"));
}

}  // namespace
}  // namespace vorlaine::playback

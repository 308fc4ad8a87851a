/*
 * Unit tests for the settings store and the retention estimate. Each row of the parameter table
 * goes through calc_retention, and its compact dump is compared with the full expected record, so
 * member order, number formatting and warning text are checked together. The Store fixture points
 * a SettingsStore at a file inside a data folder that does not exist yet, under a temporary
 * directory. The tests then cover loading from missing or malformed files, the exact
 * pretty-printed save format, atomic replacement when a write fails part-way, leftover temporary
 * files, concurrent saves and loads, and how with_estimate filters the selection.
 */
#include "settings_store.h"

#include "base/fs.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <thread>

namespace vorlaine {
namespace {

using testing::TempDir;

struct EstimateCase {
  const char* name;
  double storage, bitrate;
  long long cameras;
  double reserve;
  const char* expected;  // the whole record as the service writes it
};

class Estimate : public ::testing::TestWithParam<EstimateCase> {};

TEST_P(Estimate, MatchesWorkedExamples) {
  const auto& c = GetParam();
  // The whole record is compared, not single members, so a change in member order or in integer
  // versus floating output also fails the case.
  EXPECT_EQ(dump_compact(calc_retention(c.storage, c.bitrate, c.cameras, c.reserve)), c.expected) << c.name;
}

// Worked numbers behind the table: 1.5 Mbps for a day is 1.5 × 86400 / 8 / 1024 ≈ 15.82 GB, and a
// month counts 30 days (474.6). Usable space is storage less the reserve (1700 × 0.9 = 1530), and
// 1530 / 15.82 ≈ 96.71 days, reported whole as 96. Below one day the fraction itself is reported
// (9 / 15.82 ≈ 0.57) while recommend_days stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Estimate,
    ::testing::Values(
        EstimateCase{"default one camera", 1700, 1.5, 1, 10,
                     R"({"camera_count":1,"bitrate_mbps":1.5,"storage_gb":1700.0,"reserve_percent":10.0,"usable_gb":1530.0,"gb_per_day_one":15.82,"gb_per_day_all":15.82,"gb_per_month_one":474.6,"gb_per_month_all":474.6,"retention_days":96,"retention_days_exact":96.71,"recommend_days":96,"warning":""})"},
        EstimateCase{"no cameras", 1700, 1.5, 0, 10,
                     R"({"camera_count":0,"bitrate_mbps":1.5,"storage_gb":1700.0,"reserve_percent":10.0,"usable_gb":1530.0,"gb_per_day_one":15.82,"gb_per_day_all":0.0,"gb_per_month_one":474.6,"gb_per_month_all":0.0,"retention_days":0,"retention_days_exact":0.0,"recommend_days":0,"warning":"暂无摄像头，请先扫码登录（会自动拉取账号下全部设备）"})"},
        EstimateCase{"no storage", 0, 1.5, 2, 10,
                     R"({"camera_count":2,"bitrate_mbps":1.5,"storage_gb":0.0,"reserve_percent":10.0,"usable_gb":0.0,"gb_per_day_one":15.82,"gb_per_day_all":31.64,"gb_per_month_one":474.6,"gb_per_month_all":949.2,"retention_days":0,"retention_days_exact":0.0,"recommend_days":0,"warning":"请设置可用存储空间"})"},
        EstimateCase{"under a day", 10, 1.5, 1, 10,
                     R"({"camera_count":1,"bitrate_mbps":1.5,"storage_gb":10.0,"reserve_percent":10.0,"usable_gb":9.0,"gb_per_day_one":15.82,"gb_per_day_all":15.82,"gb_per_month_one":474.6,"gb_per_month_all":474.6,"retention_days":0.57,"retention_days_exact":0.57,"recommend_days":0,"warning":"当前配置不足 1 天，请加大空间或降低码率/路数"})"},
        EstimateCase{"two days", 100, 2, 2, 0,
                     R"({"camera_count":2,"bitrate_mbps":2.0,"storage_gb":100.0,"reserve_percent":0.0,"usable_gb":100.0,"gb_per_day_one":21.09,"gb_per_day_all":42.19,"gb_per_month_one":632.8,"gb_per_month_all":1265.6,"retention_days":2,"retention_days_exact":2.37,"recommend_days":2,"warning":"可保存天数偏短，建议加大空间或降低码率"})"},
        EstimateCase{"three days", 500, 1.5, 8, 10,
                     R"({"camera_count":8,"bitrate_mbps":1.5,"storage_gb":500.0,"reserve_percent":10.0,"usable_gb":450.0,"gb_per_day_one":15.82,"gb_per_day_all":126.56,"gb_per_month_one":474.6,"gb_per_month_all":3796.9,"retention_days":3,"retention_days_exact":3.56,"recommend_days":3,"warning":"可用约几天，建议目标至少 7 天更稳妥"})"}));

// Out-of-range inputs are clamped before use: bitrate 0 becomes 0.01, a 95% reserve becomes 90,
// and negative storage becomes 0, as does the usable space derived from it.
TEST(EstimateClamping, BitrateReserveAndStorageAreClamped) {
  Json e = calc_retention(-5, 0, 1, 95);
  EXPECT_EQ(e["bitrate_mbps"], 0.01);
  // dump_compact pins the type as well: the reserve comes back as the floating value 90.0, not the
  // integer 90.
  EXPECT_EQ(dump_compact(e["reserve_percent"]), "90.0");
  EXPECT_EQ(dump_compact(e["storage_gb"]), "0.0");
  EXPECT_EQ(dump_compact(e["usable_gb"]), "0.0");
  EXPECT_EQ(calc_retention(100, 1.5, -3, 10)["camera_count"], 0);
  // A negative camera count reaches the record as 0, and 2.9 reaches it as 2.
  EXPECT_EQ(calc_retention(100, 1.5, 2.9, 10)["camera_count"], 2);
}

// Each test gets a fresh temporary directory, and the settings file sits one folder deeper, in
// data/, which is created only when SettingsStore is constructed.
class Store : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "data" / "settings.json";
};

// Construction alone creates the parent folder, and loading with no file returns the defaults
// without writing one.
TEST_F(Store, CreatesItsFolderAndLoadsDefaultsWithoutAFile) {
  SettingsStore store(file);
  EXPECT_TRUE(fs::is_directory(file.parent_path()));
  EXPECT_EQ(store.load(), settings_defaults());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Store, BrokenOrNonObjectFilesLoadAsDefaults) {
  SettingsStore store(file);
  // Malformed JSON, an array, a bare string and an empty file all fall back to the full defaults.
  for (const char* text : {"{broken", "[1,2]", "\"text\"", ""}) {
    write_file_atomic(file, text);
    EXPECT_EQ(store.load(), settings_defaults()) << text;
  }
  // A valid object is merged member by member: a selected_device_ids that is not an array is
  // replaced by the default empty array, while a well-typed storage_gb of 5 is kept.
  write_file_atomic(file, R"({"selected_device_ids": "abc", "storage_gb": 5})");
  Json r = store.load();
  EXPECT_EQ(r["selected_device_ids"], Json::array());
  EXPECT_EQ(r["storage_gb"], 5);
}

// Known members are written in a fixed order, then members the file already had but the store does
// not know (zeta, alpha) in their file order; unknown keys in the patch are dropped.
TEST_F(Store, SaveWritesTheExactFileFormatKeepingUnknownMembersLast) {
  SettingsStore store(file);
  write_file_atomic(file, R"({"zeta": {"a": 1}, "record_dir": "/old", "alpha": [1]})");
  Json patch = Json::object();
  patch["record_dir"] = "/录像";
  patch["selected_device_ids"] = Json::array({123, "abc"});
  patch["storage_gb"] = 0;
  patch["reserve_percent"] = 0;
  // The expected text shows 7.9 written as the integer 7.
  patch["segment_minutes"] = 7.9;
  patch["record_all"] = true;
  patch["auto_record"] = false;
  patch["unknown"] = "ignored";
  Json written = store.save(patch);
  // The expected text also shows numeric ids turned into strings, and storage_gb and
  // reserve_percent of 0 and auto_record false coming back as their default values. It is indented
  // by two spaces and keeps non-ASCII text as written.
  const char* expected =
      "{\n"
      "  \"record_dir\": \"/录像\",\n"
      "  \"bitrate_mbps\": 1.5,\n"
      "  \"storage_gb\": 1700.0,\n"
      "  \"reserve_percent\": 10.0,\n"
      "  \"selected_device_ids\": [\n"
      "    \"123\",\n"
      "    \"abc\"\n"
      "  ],\n"
      "  \"record_all\": true,\n"
      "  \"auto_record\": true,\n"
      "  \"segment_minutes\": 7,\n"
      "  \"zeta\": {\n"
      "    \"a\": 1\n"
      "  },\n"
      "  \"alpha\": [\n"
      "    1\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read_file(file), expected);
  // save returns the same record that a later load reads back.
  EXPECT_EQ(written, store.load());
  EXPECT_FALSE(written.contains("unknown"));
}

TEST_F(Store, NullsTakeDefaultsAndEmptyListStaysInline) {
  SettingsStore store(file);
  Json patch = Json::object();
  patch["record_dir"] = nullptr;
  patch["bitrate_mbps"] = nullptr;
  patch["selected_device_ids"] = nullptr;
  // Null members take their defaults, and a segment length of 0 is replaced by the default of 10.
  patch["segment_minutes"] = 0;
  Json r = store.save(patch);
  EXPECT_EQ(r["record_dir"], "");
  EXPECT_EQ(dump_compact(r["bitrate_mbps"]), "1.5");
  EXPECT_EQ(r["segment_minutes"], 10);
  // An empty array is printed as [] on the member's own line instead of being opened over several
  // lines.
  EXPECT_NE(read_file(file).find("\"selected_device_ids\": [],"), std::string::npos);
}

TEST_F(Store, FullDiskLeavesThePreviousFileAndThrows) {
  SettingsStore store(file);
  store.save(Json{{"record_dir", "/first"}});
  const std::string before = read_file(file);
  // A file-size limit makes the write fail part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  // The previous limit is kept so it can be restored before the checks, which read the file back.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // 64 bytes is less than the 500-character record_dir alone, so the replacement file cannot be
  // completed.
  tiny.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &tiny);
  // SIGXFSZ is ignored above, so the over-limit write fails with an error that save turns into
  // std::system_error instead of ending the process.
  EXPECT_THROW(store.save(Json{{"record_dir", std::string(500, 'x')}}), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The file still holds the content of the first save.
  EXPECT_EQ(read_file(file), before);
  // Exactly one directory entry means the partly written temporary file did not stay behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Store, NoTemporaryFilesAreLeftBehind) {
  SettingsStore store(file);
  // Five saves, with segment_minutes 1 to 5, each replace the file; afterwards settings.json must
  // be the only entry.
  for (int i = 0; i < 5; ++i) store.save(Json{{"segment_minutes", i + 1}});
  int files = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "settings.json");
  }
  EXPECT_EQ(files, 1);
}

// Threads 1 and 3 save a 40-id selection while threads 0 and 2 load. Every complete file holds
// either the default empty list or 40 ids, so any size not divisible by 40 counts as a torn read.
TEST_F(Store, ConcurrentSavesAndLoadsNeverSeeAPartialFile) {
  SettingsStore store(file);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t % 2) {
          Json ids = Json::array();
          for (int k = 0; k < 40; ++k) ids.push_back("camera-" + std::to_string(k));
          store.save(Json{{"selected_device_ids", ids}, {"segment_minutes", i + 1}});
        } else if (store.load()["selected_device_ids"].size() % 40 != 0) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Without a filter, with_estimate counts every selected id. Given a known-id list it keeps only
// ids found there, in the settings' own order (a before c), drops the unknown x, and does not
// write the reduced selection back.
TEST_F(Store, WithEstimateReducesTheSelectionToKnownIds) {
  SettingsStore store(file);
  store.save(Json{{"selected_device_ids", Json::array({"a", "b", "c"})}, {"storage_gb", 100}});
  Json all = store.with_estimate();
  EXPECT_EQ(all["estimate"]["camera_count"], 3);
  Json known = store.with_estimate(std::nullopt, std::vector<std::string>{"c", "a", "x"});
  EXPECT_EQ(known["selected_device_ids"], Json::array({"a", "c"}));
  EXPECT_EQ(known["estimate"]["camera_count"], 2);
  EXPECT_EQ(store.load()["selected_device_ids"].size(), 3u);  // the file keeps its own
}

}  // namespace
}  // namespace vorlaine

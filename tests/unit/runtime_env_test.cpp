/*
 * Tests how runtime_env picks data and recording folders from environment variables: parsing
 * colon-separated path lists, the mode turned on by TRIM_APPNAME or TRIM_PKGVAR, the writability
 * probe, the preferred share, the record folder's precedence, the storage choices, containment
 * checks and ensure_record_dir's fallbacks. The fixture clears every variable in kVariables before
 * and after each test so values set with set() never carry over, and data points at a folder that
 * does not exist yet so tests can see it created.
 */
#include "runtime_env.h"

#include "base/fs.h"
#include "support/server_process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace vorlaine {
namespace {

using testing::TempDir;

// Every variable any test here sets; SetUp and TearDown unset them all.
const char* const kVariables[] = {"TRIM_APPNAME", "TRIM_PKGVAR", "TRIM_DATA_SHARE_PATHS", "TRIM_DATA_ACCESSIBLE_PATHS",
                                  "VARO_RECORD_DIR", "wizard_record_dir"};

// Each test starts with none of the service's variables set.
class RuntimeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVariables) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  TempDir dir;
  std::string data = (dir.path() / "root" / "data").string();
};

TEST(PathList, TrimsDropsEmptyAndRepeatedPartsKeepingOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Parts are split on ':', trimmed, and dropped when empty or already seen, keeping first
  // occurrences in order; /x/ and /x stay distinct because nothing is normalized.
  for (const auto& c : std::vector<Case>{
           {" /vol1/a :/vol1/a::/vol2/b:", {"/vol1/a", "/vol2/b"}},
           {"", {}},
           {":::", {}},
           {"/x/:/x", {"/x/", "/x"}},
           {" /b : /a : /b ", {"/b", "/a"}},
       })
    EXPECT_EQ(runtime_env::parse_path_list(c.text), c.expected) << c.text;
}

TEST_F(RuntimeEnv, LocalModeDefaults) {
  EXPECT_FALSE(runtime_env::is_fnos());
  // Without the mode variables data_dir is the given folder, created on demand, and the default
  // record folder is its recordings subfolder.
  EXPECT_EQ(runtime_env::data_dir(data), data);
  EXPECT_TRUE(fs::is_directory(data));
  const std::string recordings = data + "/recordings";
  EXPECT_EQ(runtime_env::default_record_dir(data), recordings);
  EXPECT_TRUE(fs::is_directory(recordings));

  Json info = runtime_env::storage_info(data);
  Json expected = Json::parse(R"({"fnos":false,"appname":"","pkgvar":"","share_paths":[],"accessible_paths":[],
    "default_record_dir":"","choices":[{"path":"","label":"默认录像目录","exists":true,"writable":true}],
    "hint":"本地模式可填写任意可写目录。"})");
  // Local mode still reports the data folder as pkgvar and offers only the default folder as a
  // choice.
  expected["pkgvar"] = data;
  expected["default_record_dir"] = recordings;
  expected["choices"][0]["path"] = recordings;
  EXPECT_EQ(info, expected);
  EXPECT_TRUE(runtime_env::path_allowed("/anything/at/all", data));
}

TEST_F(RuntimeEnv, FnosModeIsSetByEitherVariableEvenBlank) {
  set("TRIM_APPNAME", " ");
  // A single space in TRIM_APPNAME is enough, so only the variable's presence matters.
  EXPECT_TRUE(runtime_env::is_fnos());
  ::unsetenv("TRIM_APPNAME");
  set("TRIM_PKGVAR", (dir.path() / "pkgvar").string());
  EXPECT_TRUE(runtime_env::is_fnos());
  // In this mode data_dir follows TRIM_PKGVAR and creates it.
  EXPECT_EQ(runtime_env::data_dir(data), (dir.path() / "pkgvar").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "pkgvar"));
}

TEST_F(RuntimeEnv, ProbeCreatesTheFolderAndLeavesNoFile) {
  fs::path folder = dir.path() / "new" / "deep";
  // Surrounding spaces are trimmed, missing parents are created and the probe leaves the folder
  // empty.
  EXPECT_TRUE(runtime_env::is_writable_dir("  " + folder.string() + "  "));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(runtime_env::is_writable_dir("   "));
  write_file_atomic(dir.path() / "plainfile", "x");
  EXPECT_FALSE(runtime_env::is_writable_dir((dir.path() / "plainfile" / "sub").string()));
}

TEST_F(RuntimeEnv, UnwritableShareIsPassedOverForTheNextWritableOne) {
  // A share below a regular file can never be created, even by root.
  write_file_atomic(dir.path() / "blocker", "x");
  std::string bad = (dir.path() / "blocker" / "share").string();
  std::string good = (dir.path() / "share2").string();
  set("TRIM_DATA_SHARE_PATHS", bad + ":" + good);
  // The first share lies below a regular file and cannot be created, so the next one is returned.
  EXPECT_EQ(runtime_env::preferred_share_dir(data), good);
}

TEST_F(RuntimeEnv, RecordDirVariableChoosesTheDefault) {
  std::string share = (dir.path() / "share").string();
  set("TRIM_DATA_SHARE_PATHS", share);
  std::string wanted = (dir.path() / "wanted").string();
  set("VARO_RECORD_DIR", wanted);
  // A creatable VARO_RECORD_DIR wins; one that cannot be created falls back to the preferred
  // share.
  EXPECT_EQ(runtime_env::default_record_dir(data), wanted);

  write_file_atomic(dir.path() / "blocker", "x");
  set("VARO_RECORD_DIR", (dir.path() / "blocker" / "x").string());
  EXPECT_EQ(runtime_env::default_record_dir(data), share);

  // Blanks win over wizard_record_dir and give the preferred share.
  set("VARO_RECORD_DIR", "   ");
  set("wizard_record_dir", wanted);
  // A blank VARO_RECORD_DIR still counts as set, so wizard_record_dir is used only once
  // VARO_RECORD_DIR is removed.
  EXPECT_EQ(runtime_env::default_record_dir(data), share);
  ::unsetenv("VARO_RECORD_DIR");
  EXPECT_EQ(runtime_env::default_record_dir(data), wanted);
}

TEST_F(RuntimeEnv, StorageChoicesListAFolderOnceAndReportExistence) {
  std::string share = (dir.path() / "share").string();
  std::string fresh = (dir.path() / "fresh").string();
  set("TRIM_APPNAME", "varo");
  set("TRIM_DATA_SHARE_PATHS", share);
  set("TRIM_DATA_ACCESSIBLE_PATHS", fresh + ":" + share);
  fs::create_directories(share);
  Json info = runtime_env::storage_info(data);
  // share is in both lists but appears once, as a share; fresh is reported as not existing
  // although the writability probe then creates it.
  ASSERT_EQ(info["choices"].size(), 2u);
  EXPECT_EQ(info["default_record_dir"], share);
  EXPECT_EQ(info["choices"][0], Json::parse(R"({"path":")" + share + R"(","label":"共享目录","exists":true,"writable":true})"));
  EXPECT_EQ(info["choices"][1], Json::parse(R"({"path":")" + fresh + R"(","label":"授权目录","exists":false,"writable":true})"));
  EXPECT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(info["appname"], "varo");
  EXPECT_TRUE(info["fnos"].get<bool>());
  EXPECT_TRUE(info["hint"].get<std::string>().starts_with("请点选下方"));
}

TEST_F(RuntimeEnv, ContainmentIsByWholeComponentsAfterResolving) {
  fs::create_directories(dir.path() / "vol1" / "a");
  fs::create_directories(dir.path() / "vol1" / "abc");
  fs::create_directories(dir.path() / "vol1" / "b");
  std::string root = (dir.path() / "vol1" / "a").string();
  set("TRIM_APPNAME", "varo");
  set("TRIM_DATA_SHARE_PATHS", root);
  fs::create_directory_symlink(dir.path() / "vol1" / "b", dir.path() / "vol1" / "a" / "link-out");
  struct Case {
    std::string folder;
    bool allowed;
  };
  // A path is allowed only inside a share after resolving: vol1/abc shares a text prefix with
  // vol1/a but not a whole component, ../b and link-out both resolve to vol1/b outside it, and a
  // missing subfolder like cam/2026 is still allowed.
  for (const auto& c : std::vector<Case>{
           {root, true},
           {root + "/", true},
           {root + "/cam/2026", true},
           {root + "/../b", false},
           {(dir.path() / "vol1" / "abc").string(), false},
           {root + "/link-out", false},
           {"", false},
           {"   ", false},
       })
    EXPECT_EQ(runtime_env::path_allowed(c.folder, data), c.allowed) << c.folder;
}

TEST_F(RuntimeEnv, EnsureRecordDirWarnsAndFallsBack) {
  std::string share = (dir.path() / "share").string();
  set("TRIM_APPNAME", "varo");
  set("TRIM_DATA_SHARE_PATHS", share);
  // A blank request takes the share without a warning.
  auto empty = runtime_env::ensure_record_dir("  ", data);
  EXPECT_EQ(empty.folder, share);
  EXPECT_FALSE(empty.warning);

  // A path outside every allowed root falls back to the share with a warning naming both paths.
  auto outside = runtime_env::ensure_record_dir("/vol3/1000/x", data);
  EXPECT_EQ(outside.folder, share);
  EXPECT_EQ(*outside.warning, "目录未授权：/vol3/1000/x。已改用共享目录 " + share +
                                  "。若要用原路径，请到飞牛「应用设置 → 授权目录」添加后再改回。");

  auto inside = runtime_env::ensure_record_dir(" " + share + "/cams ", data);
  EXPECT_EQ(inside.folder, share + "/cams");
  EXPECT_FALSE(inside.warning);

  // Local mode: any folder is allowed, an unwritable one gets the other warning.
  ::unsetenv("TRIM_APPNAME");
  write_file_atomic(dir.path() / "blocker", "x");
  std::string bad = (dir.path() / "blocker" / "x").string();
  // In local mode the path passes containment but the probe fails, so the share is used and the
  // warning quotes the system error text.
  auto unwritable = runtime_env::ensure_record_dir(bad, data);
  EXPECT_EQ(unwritable.folder, share);
  EXPECT_EQ(*unwritable.warning, "目录无写权限：" + bad + "（Permission denied）。已改用共享目录 " + share +
                                     "。用户目录需在飞牛「应用设置 → 授权目录」中授权给本应用。");
}

}  // namespace
}  // namespace vorlaine

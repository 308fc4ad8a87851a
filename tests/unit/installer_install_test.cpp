/*
 * Runs run_install and its helpers against FakePlatform, a Platform whose files are real ones
 * below a temporary folder while boxes, environment lookups, child programs and the archive are
 * scripted and logged. Machine builds one user's profile and install folder around that fake. Each
 * test arranges answers, errors or a different archive, calls run_install once, then compares the
 * shown boxes, the ordered steps log and the resulting file tree. The failure rows share one test
 * body that rebuilds the expected last message and step list from each row. Path resolution and
 * the shortcut command are also checked directly, without running an install.
 */
#include "install.h"
#include "installer_zip_builder.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace vorlaine::installer {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;
using testing::ZipItem;

// One shown message box as logged by message_box; the defaulted == lets whole lists of boxes be
// compared in one EXPECT_EQ.
struct Box {
  std::string title;
  std::string text;
  unsigned flags;
  bool operator==(const Box&) const = default;
};

// One child program launch, either waited for (runs) or only started (starts), compared field by
// field.
struct ChildRun {
  std::string program;
  std::vector<std::string> args;
  std::string folder;
  bool operator==(const ChildRun&) const = default;
};

// The system as the install sequence sees it: real files below a temporary
// folder, scripted answers for the boxes and the child programs, and a log of
// every step in the order it happened.
class FakePlatform : public Platform {
 public:
  // Read by environment(): a name missing from the map reads as no value, while a name mapped to
  // an empty string is a present, empty value.
  std::map<std::string, std::string> env;
  std::deque<int> answers;          // button codes, OK when none are left
  std::set<std::string> present;    // paths that a query finds besides real files
  // Must be set before payload() runs, since it is dereferenced there; Machine sets it to
  // payload_zip().
  std::optional<std::string> archive;
  // Each is returned by its method when set, and an unset one means success; each failure row sets
  // at most one of them.
  Error clear_error, folder_error, payload_error;
  // Looked up with operator[], so a program with no entry gets a value-initialised RunResult,
  // which run_install treats as a successful run in the tests that leave it unset.
  std::map<std::string, RunResult> results;  // by program

  std::vector<Box> boxes;
  std::vector<ChildRun> runs;
  std::vector<ChildRun> starts;
  // Every logged call in order, as "box <title>", "clear", "mkdir", "payload", "run <program>",
  // "start <program>" or "sleep <ms>"; tests compare it whole, so a new log line here changes
  // every expected sequence.
  std::vector<std::string> steps;
  // Turns true on the first payload() call, even a failing one, and tells make_folders which phase
  // it is in.
  bool payload_read = false;

  // Records the box, then answers from the front of answers; an empty queue answers kIdOk, so
  // tests that script nothing accept the confirmation.
  int message_box(const std::string& title, const std::string& text, unsigned flags) override {
    boxes.push_back({title, text, flags});
    steps.push_back("box " + title);
    if (answers.empty()) return kIdOk;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  std::optional<std::string> environment(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  // symlink_status rather than status so a dangling link still counts as present; the error_code
  // keeps a failing lookup from throwing, and it then reads as not found.
  bool query(const std::string& path) override {
    std::error_code ec;
    return present.count(path) > 0 || fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  }
  // Fails before touching anything when clear_error is set, and treats a missing folder as already
  // clear, which is the first-install case. Only top-level entries other than one named data are
  // removed, each with everything beneath it.
  Error clear_except_data(const std::string& folder) override {
    steps.push_back("clear");
    if (clear_error) return clear_error;
    std::error_code ec;
    if (!fs::exists(folder, ec)) return std::nullopt;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename() == "data") continue;
      fs::remove_all(e.path());
    }
    return std::nullopt;
  }
  // Before the archive is read this is the install folder's creation;
  // afterwards extraction's.
  Error make_folders(const std::string& path) override {
    // Only this first phase is logged and can fail; extraction's calls never show in steps and
    // never see folder_error, and both phases create real folders.
    if (!payload_read) {
      steps.push_back("mkdir");
      if (folder_error) return folder_error;
    }
    return native_files().make_folders(path);
  }
  Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) override {
    return native_files().create_file(path, out);
  }
  // Logs and sets payload_read before checking payload_error, so a failed read still switches
  // make_folders to its extraction phase.
  Error payload(Bytes& bytes) override {
    steps.push_back("payload");
    payload_read = true;
    if (payload_error) return payload_error;
    bytes = Bytes(reinterpret_cast<const unsigned char*>(archive->data()), archive->size());
    return std::nullopt;
  }
  // Records the launch and hands back the scripted result without running anything.
  RunResult run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         const std::string& folder) override {
    runs.push_back({program, args, folder});
    steps.push_back("run " + program);
    return results[program];
  }
  void start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) override {
    starts.push_back({program, args, folder});
    steps.push_back("start " + program);
  }
  // Only logged, no time passes; the expected steps therefore carry the requested delay, 800 in a
  // full run.
  void sleep_ms(unsigned ms) override { steps.push_back("sleep " + std::to_string(ms)); }
};

// Creates a fresh uniquely named folder and removes it with everything inside on destruction; the
// error_code overload keeps that cleanup from throwing in a destructor.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vorlaine-install-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, which works because std::string::data() gives
    // a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Snapshots a folder as relative path to contents, with "<dir>" for folders; a missing root gives
// an empty map so a folder that was never created compares as empty.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when write returns.
  std::ofstream(p, std::ios::binary) << content;
}

const std::string kLauncher = "启动Vorlaine.bat";
const std::string kConfirmTitle = "Vorlaine · 一键安装";
const std::string kDoneText =
    "Vorlaine已安装并启动。\n\n浏览器打开：http://127.0.0.1:8787\n桌面快捷方式：Vorlaine\n\n首次使用请扫码登录「移动爱家/看家」。";

// The confirmation text expected for a given install folder, with the folder on its own line.
std::string confirm_text(const std::string& folder) {
  return "将安装到：\n" + folder + "\n\n安装后会创建桌面快捷方式并自动启动。\n\n点击「确定」开始安装。";
}

// The archive Machine installs by default: two folder entries stored with directory attributes,
// the launcher, a server file and a web page, plus setup.bat unless with_setup is false, so the
// setup run can be checked both ways.
std::string payload_zip(bool with_setup = true) {
  std::vector<ZipItem> items = {
      {.name = "server", .data = "", .method = 0, .external = 0x41ED0010},
      {.name = "web", .data = "", .method = 0, .external = 0x41ED0010},
      {.name = kLauncher, .data = "@echo off\r\n"},
      {.name = "server/vorlaine-server.exe", .data = "MZ new service"},
      {.name = "web/index.html", .data = "<!doctype html>"},
  };
  if (with_setup) items.push_back({.name = "setup.bat", .data = "@echo off\r\nchcp 65001 >nul\r\n"});
  return make_zip(items);
}

// One user's machine: LOCALAPPDATA and USERPROFILE below a temporary folder.
struct Machine {
  // dir is declared first so it exists before profile, local and install, which are initialised in
  // declaration order from dir.path().
  TempDir dir;
  FakePlatform platform;
  fs::path profile = dir.path() / "Users" / "me";
  fs::path local = profile / "AppData" / "Local";
  fs::path install = local / "Vorlaine";

  Machine() {
    platform.env["USERPROFILE"] = profile.string();
    platform.env["LOCALAPPDATA"] = local.string();
    platform.archive = payload_zip();
    // Only the classic Desktop exists and no OneDrive variable is set, so the shortcut is expected
    // under profile/Desktop.
    fs::create_directories(profile / "Desktop");
  }
  // An earlier installation with its data.
  void old_installation() {
    // Two files outside data that a reinstall must remove, and three inside it that must survive,
    // one of them nested four folders deep.
    write(install / "server" / "old-service.exe", "MZ old");
    write(install / "stale.txt", "stale");
    write(install / "data" / "settings.json", "{\"segment_minutes\": 10}");
    write(install / "data" / "record_session.json", "{}");
    write(install / "data" / "recordings" / "cam_1" / "2024-01-02" / "030405.flv", "FLV");
  }
};

TEST(InstallSequence, InstallsRunsSetupMakesTheShortcutStartsTheLauncherAndReports) {
  Machine m;
  // A zero exit status with output counts as a successful setup run, so the sequence goes on to
  // the shortcut.
  m.platform.results["cmd"] = {std::nullopt, 0, "ok\r\n"};
  run_install(m.platform);

  const std::string install = m.install.string();
  const std::string launcher = (m.install / kLauncher).string();
  EXPECT_EQ(m.platform.boxes, (std::vector<Box>{{kConfirmTitle, confirm_text(install), 65}, {"安装完成", kDoneText, 64}}));
  // Confirm, clear the old folder, create it, read and unpack the archive, run setup, make the
  // shortcut, start the launcher without waiting, pause 800 ms, then report.
  EXPECT_EQ(m.platform.steps,
            (std::vector<std::string>{"box " + kConfirmTitle, "clear", "mkdir", "payload", "run cmd", "run powershell",
                                      "start cmd", "sleep 800", "box 安装完成"}));
  ASSERT_EQ(m.platform.runs.size(), 2u);
  // setup.bat runs through cmd /C with the install folder as working directory; the shortcut
  // command that follows runs with an empty folder.
  EXPECT_EQ(m.platform.runs[0], (ChildRun{"cmd", {"/C", (m.install / "setup.bat").string()}, install}));
  EXPECT_EQ(m.platform.runs[1],
            (ChildRun{"powershell",
                 {"-NoProfile", "-Command",
                  "$ws=New-Object -ComObject WScript.Shell; $s=$ws.CreateShortcut('" +
                      (m.profile / "Desktop" / "Vorlaine.lnk").string() + "'); $s.TargetPath='" + launcher +
                      "'; $s.WorkingDirectory='" + install + "'; $s.Save()"},
                 ""}));
  // The empty argument is the window title for cmd's start, so the launcher path is taken as the
  // program to open.
  EXPECT_EQ(m.platform.starts, (std::vector<ChildRun>{{"cmd", {"/C", "start", "", launcher}, install}}));
  // Only the archive's contents end up on disk, since the fake child programs write nothing.
  EXPECT_EQ(tree(m.install), (std::map<std::string, std::string>{{"server", "<dir>"},
                                                                  {"server/vorlaine-server.exe", "MZ new service"},
                                                                  {"web", "<dir>"},
                                                                  {"web/index.html", "<!doctype html>"},
                                                                  {kLauncher, "@echo off\r\n"},
                                                                  {"setup.bat", "@echo off\r\nchcp 65001 >nul\r\n"}}));
}

TEST(InstallSequence, ReinstallKeepsDataAndReplacesEverythingElse) {
  Machine m;
  m.old_installation();
  // Taken before the install, so every data file and folder must come through with unchanged
  // contents.
  auto data_before = tree(m.install / "data");
  run_install(m.platform);
  EXPECT_EQ(tree(m.install / "data"), data_before);
  // stale.txt and the old server file lie outside data, so clearing must have removed them.
  EXPECT_FALSE(fs::exists(m.install / "stale.txt"));
  EXPECT_FALSE(fs::exists(m.install / "server" / "old-service.exe"));
  EXPECT_TRUE(fs::exists(m.install / "server" / "vorlaine-server.exe"));
  EXPECT_EQ(m.platform.boxes.back().title, "安装完成");
}

class DeclinedConfirmation : public ::testing::TestWithParam<int> {};

// Answers 2 and 0 both decline; the snapshot of the whole temporary folder shows nothing was
// cleared or written, and steps shows no further box or child program followed.
TEST_P(DeclinedConfirmation, ChangesNothingAndShowsNothingMore) {
  Machine m;
  m.old_installation();
  auto before = tree(m.dir.path());
  m.platform.answers = {GetParam()};
  run_install(m.platform);
  EXPECT_EQ(tree(m.dir.path()), before);
  EXPECT_EQ(m.platform.steps, (std::vector<std::string>{"box " + kConfirmTitle}));
}

// Cancel, closing the box (also Cancel), and a box that cannot be shown.
INSTANTIATE_TEST_SUITE_P(Answers, DeclinedConfirmation, ::testing::Values(2, 0));

// One failing or partly failing install: arrange prepares the machine, title, text and flags
// describe the last box, and check_disk inspects the disk afterwards. An empty text stands for the
// message the test body builds from clear_error or folder_error.
struct FailureCase {
  const char* label;
  std::function<void(Machine&)> arrange;
  std::string title;  // of the last box
  std::string text;   // of the last box
  unsigned flags;
  // Only the steps between the two boxes; the test body adds the confirmation box before them and
  // the last box after.
  std::vector<std::string> steps_after_confirmation;
  std::function<void(Machine&)> check_disk;
};

void check_old_data_kept(Machine& m) {
  EXPECT_EQ(tree(m.install / "data")["settings.json"], "{\"segment_minutes\": 10}");
  EXPECT_TRUE(fs::exists(m.install / "data" / "recordings" / "cam_1" / "2024-01-02" / "030405.flv"));
}

const std::vector<FailureCase>& failure_cases() {
  // Rows run from failures that stop the install, through setup script failures whose output and
  // exit status form the message, to problems that still end in the done box.
  static const std::vector<FailureCase> cases = {
      {"clearing fails",
       [](Machine& m) {
         m.old_installation();
         // clear_error makes the fake fail before it removes anything, so stale.txt is still there
         // afterwards and no mkdir or payload step follows.
         m.platform.clear_error = "remove " + (m.install / "server" / "old-service.exe").string() + ": in use";
       },
       "安装失败", "", 16, {"clear"},
       [](Machine& m) {
         check_old_data_kept(m);
         EXPECT_TRUE(fs::exists(m.install / "stale.txt"));
       }},
      {"install folder cannot be created",
       [](Machine& m) { m.platform.folder_error = "mkdir " + m.install.string() + ": Access is denied."; },
       "安装失败", "", 16, {"clear", "mkdir"}, [](Machine& m) { EXPECT_FALSE(fs::exists(m.install)); }},
      {"embedded archive missing",
       [](Machine& m) {
         m.old_installation();
         // The folder is cleared and created before the read fails, so only data remains.
         m.platform.payload_error = "resource payload.zip: not found";
       },
       "安装失败", "缺少安装数据：\nresource payload.zip: not found", 16, {"clear", "mkdir", "payload"},
       [](Machine& m) {
         check_old_data_kept(m);
         // The +1 is the data folder's own entry in the outer tree, so no other file or folder
         // survived.
         EXPECT_EQ(tree(m.install).size(), tree(m.install / "data").size() + 1);  // data and its contents only
       }},
      {"extraction fails on a damaged archive",
       [](Machine& m) { m.platform.archive = "not a zip at all"; }, "安装失败", "解压失败：\nzip: not a valid zip file", 16,
       {"clear", "mkdir", "payload"}, [](Machine& m) { EXPECT_TRUE(tree(m.install).empty()); }},
      {"extraction fails half-way",
       [](Machine& m) {
         // The second entry carries a wrong checksum, so the first file and the bad entry's
         // written bytes stay on disk, while the launcher after it is never written.
         m.platform.archive = make_zip({{.name = "server/first.exe", .data = "MZ"},
                                        {.name = "server/bad.exe", .data = "MZ bad", .crc = 1},
                                        {.name = kLauncher, .data = "never"}});
       },
       "安装失败", "解压失败：\nzip: checksum error", 16, {"clear", "mkdir", "payload"},
       [](Machine& m) {
         EXPECT_EQ(tree(m.install), (std::map<std::string, std::string>{
                                        {"server", "<dir>"}, {"server/first.exe", "MZ"}, {"server/bad.exe", "MZ bad"}}));
       }},
      {"setup script fails",
       [](Machine& m) { m.platform.results["cmd"] = {std::nullopt, 1, "正在离线安装依赖…\r\npip 安装失败\r\n"}; },
       "安装失败", "正在离线安装依赖…\r\npip 安装失败\r\n\nexit status 1", 16, {"clear", "mkdir", "payload", "run cmd"},
       [](Machine& m) { EXPECT_TRUE(fs::exists(m.install / "server" / "vorlaine-server.exe")); }},
      {"setup script output that is not UTF-8",
       [](Machine& m) { m.platform.results["cmd"] = {std::nullopt, 3221225477ul, "\xC4\xE3\r\n"}; },
       "安装失败", "\xEF\xBF\xBD\xEF\xBF\xBD\r\n\nexit status 3221225477", 16, {"clear", "mkdir", "payload", "run cmd"},
       [](Machine&) {}},
      {"setup script cannot be started",
       [](Machine& m) { m.platform.results["cmd"] = {std::string("exec: \"cmd\": executable file not found in %PATH%"), 0, ""}; },
       "安装失败", "\nexec: \"cmd\": executable file not found in %PATH%", 16, {"clear", "mkdir", "payload", "run cmd"},
       [](Machine&) {}},
      {"shortcut cannot be made",
       [](Machine& m) { m.platform.results["powershell"] = {std::nullopt, 1, "error"}; }, "安装完成", kDoneText, 64,
       {"clear", "mkdir", "payload", "run cmd", "run powershell", "start cmd", "sleep 800"},
       [](Machine& m) { EXPECT_TRUE(fs::exists(m.install / kLauncher)); }},
      {"powershell missing",
       [](Machine& m) { m.platform.results["powershell"] = {std::string("exec: not found"), 0, ""}; }, "安装完成",
       kDoneText, 64, {"clear", "mkdir", "payload", "run cmd", "run powershell", "start cmd", "sleep 800"},
       [](Machine&) {}},
      {"archive without a setup script",
       [](Machine& m) { m.platform.archive = payload_zip(false); }, "安装完成", kDoneText, 64,
       {"clear", "mkdir", "payload", "run powershell", "start cmd", "sleep 800"},
       [](Machine& m) { EXPECT_FALSE(fs::exists(m.install / "setup.bat")); }},
      {"archive without the launcher",
       [](Machine& m) { m.platform.archive = make_zip({{.name = "web/index.html", .data = "x"}}); }, "安装完成",
       kDoneText, 64, {"clear", "mkdir", "payload", "run powershell", "start cmd", "sleep 800"},
       [](Machine& m) { EXPECT_FALSE(fs::exists(m.install / kLauncher)); }},
  };
  // In the setup rows the message is the script's output followed by a newline and exit status N.
  // Output that is not UTF-8 has each stray byte replaced, and a launch error with no output
  // leaves the message starting with a newline. Shortcut failures and archives lacking setup.bat
  // or the launcher still end in the done box, and without setup.bat no cmd run happens.
  return cases;
}

class InstallFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(InstallFailures, ShowsTheRightMessageAndStopsThere) {
  const FailureCase& c = GetParam();
  Machine m;
  c.arrange(m);
  run_install(m.platform);
  SCOPED_TRACE(c.label);
  // Exactly two boxes: the confirmation, still shown with flags 65, and the one reporting the
  // outcome.
  ASSERT_EQ(m.platform.boxes.size(), 2u);
  EXPECT_EQ(m.platform.boxes[0].flags, 65u);
  const Box& last = m.platform.boxes[1];
  EXPECT_EQ(last.title, c.title);
  std::string text = c.text;
  // These messages embed a path from the machine's temporary folder, which the table cannot spell
  // out, so they are rebuilt here from the error the row set.
  if (text.empty() && m.platform.clear_error) text = "无法清理旧目录：\n" + *m.platform.clear_error;
  if (text.empty() && m.platform.folder_error) text = *m.platform.folder_error;
  EXPECT_EQ(last.text, text);
  EXPECT_EQ(last.flags, c.flags);
  std::vector<std::string> steps = {"box " + kConfirmTitle};
  steps.insert(steps.end(), c.steps_after_confirmation.begin(), c.steps_after_confirmation.end());
  steps.push_back("box " + c.title);
  EXPECT_EQ(m.platform.steps, steps);
  c.check_disk(m);
}

// Test names are the labels with each non-alphanumeric byte, including every byte of a multi-byte
// character, turned into an underscore; labels must stay distinct after that.
INSTANTIATE_TEST_SUITE_P(Rows, InstallFailures, ::testing::ValuesIn(failure_cases()), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.label)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

struct PathCase {
  std::map<std::string, std::string> env;
  std::set<std::string> present;
  std::string install;
  std::string shortcut;
};

class InstallerPaths : public ::testing::TestWithParam<PathCase> {};

// A fresh FakePlatform with no archive is enough here, because resolve_paths is given only
// environment variables and path queries. The separator is passed explicitly, so the Windows paths
// come out the same on any host.
TEST_P(InstallerPaths, ResolvesTheWindowsPaths) {
  const auto& c = GetParam();
  FakePlatform p;
  p.env = c.env;
  p.present = c.present;
  InstallPaths got = resolve_paths(p, '\\');
  EXPECT_EQ(got.install_folder, c.install);
  EXPECT_EQ(got.shortcut, c.shortcut);
  EXPECT_EQ(got.setup_script, c.install + "\\setup.bat");
  EXPECT_EQ(got.launcher_script, c.install + "\\启动Vorlaine.bat");
}

// Rows in order: both variables set; an empty LOCALAPPDATA falls back to
// USERPROFILE\AppData\Local; no variables give relative paths; a trailing separator on
// LOCALAPPDATA is dropped and an existing OneDrive Desktop takes the shortcut; a OneDrive Desktop
// that is not found is ignored; an empty OneDrive is not joined even when \Desktop and Desktop are
// reported present; spaces and a quote pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Environment, InstallerPaths,
    ::testing::Values(
        PathCase{{{"LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local"}, {"USERPROFILE", "C:\\Users\\me"}},
                 {},
                 "C:\\Users\\me\\AppData\\Local\\Vorlaine",
                 "C:\\Users\\me\\Desktop\\Vorlaine.lnk"},
        PathCase{{{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:\\Users\\me"}},
                 {},
                 "C:\\Users\\me\\AppData\\Local\\Vorlaine",
                 "C:\\Users\\me\\Desktop\\Vorlaine.lnk"},
        PathCase{{}, {}, "AppData\\Local\\Vorlaine", "Desktop\\Vorlaine.lnk"},
        PathCase{{{"LOCALAPPDATA", "D:\\Local\\"}, {"USERPROFILE", "C:\\Users\\me"}, {"OneDrive", "C:\\Users\\me\\OneDrive"}},
                 {"C:\\Users\\me\\OneDrive\\Desktop"},
                 "D:\\Local\\Vorlaine",
                 "C:\\Users\\me\\OneDrive\\Desktop\\Vorlaine.lnk"},
        PathCase{{{"USERPROFILE", "C:\\Users\\me"}, {"OneDrive", "C:\\Users\\me\\OneDrive"}},
                 {},
                 "C:\\Users\\me\\AppData\\Local\\Vorlaine",
                 "C:\\Users\\me\\Desktop\\Vorlaine.lnk"},
        PathCase{{{"USERPROFILE", "C:\\Users\\me"}, {"OneDrive", ""}},
                 {"\\Desktop", "Desktop"},
                 "C:\\Users\\me\\AppData\\Local\\Vorlaine",
                 "C:\\Users\\me\\Desktop\\Vorlaine.lnk"},
        PathCase{{{"LOCALAPPDATA", " C:\\x "}, {"USERPROFILE", "C:\\Users\\O'Brien"}},
                 {},
                 " C:\\x \\Vorlaine",
                 "C:\\Users\\O'Brien\\Desktop\\Vorlaine.lnk"}));

// A single quote inside a PowerShell single-quoted string is written as two, so O'Brien appears as
// O''Brien in all three paths.
TEST(InstallerShortcut, SingleQuotesReachPowerShellDoubled) {
  EXPECT_EQ(shortcut_command("C:\\Users\\O'Brien\\Desktop\\Vorlaine.lnk",
                             "C:\\Users\\O'Brien\\AppData\\Local\\Vorlaine\\启动Vorlaine.bat",
                             "C:\\Users\\O'Brien\\AppData\\Local\\Vorlaine"),
            "$ws=New-Object -ComObject WScript.Shell; $s=$ws.CreateShortcut('C:\\Users\\O''Brien\\Desktop\\Vorlaine.lnk'); "
            "$s.TargetPath='C:\\Users\\O''Brien\\AppData\\Local\\Vorlaine\\启动Vorlaine.bat'; "
            "$s.WorkingDirectory='C:\\Users\\O''Brien\\AppData\\Local\\Vorlaine'; $s.Save()");
}

TEST(InstallerShortcut, ReportsTheExitStatusOfPowerShell) {
  FakePlatform p;
  p.results["powershell"] = {std::nullopt, 2, ""};
  // A nonzero exit with no launch error becomes the text "exit status N"; exit status 0 gives an
  // empty Error.
  EXPECT_EQ(createShortcut(p, "a.lnk", "b.bat", "c"), Error("exit status 2"));
  p.results["powershell"] = {std::nullopt, 0, ""};
  EXPECT_EQ(createShortcut(p, "a.lnk", "b.bat", "c"), Error());
}

}  // namespace
}  // namespace vorlaine::installer

/*
 * Runs the Windows install through a Platform object: resolve_paths derives the install folder,
 * desktop, script and shortcut paths from the environment, and run_install asks for confirmation,
 * calls clear_except_data on the install folder, makes it, unpacks the payload archive into it,
 * runs setup.bat when present, creates the desktop shortcut and starts the launcher. Each step
 * before the shortcut stops at its first error with a message box; a shortcut failure is ignored.
 * Platform also serves as the Files that unzipBytes writes through.
 */
#include "install.h"

#include "text.h"

namespace vorlaine::installer {

namespace {

constexpr const char* kTitleConfirm = "Vorlaine · 一键安装";
constexpr const char* kTitleFailed = "安装失败";
constexpr const char* kTitleDone = "安装完成";
constexpr const char* kLauncherName = "启动Vorlaine.bat";

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // Search resumes after the inserted text so a replacement holding from is not expanded again:
  // "it's" with ' to '' gives "it''s".
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

InstallPaths resolve_paths(Platform& platform, char sep) {
  InstallPaths p;
  auto local = platform.environment("LOCALAPPDATA");
  auto profile = platform.environment("USERPROFILE").value_or("");
  // LOCALAPPDATA is used when set and non-empty, otherwise USERPROFILE\AppData\Local; a missing
  // USERPROFILE counts as "".
  if (set_and_not_empty(local)) {
    p.install_folder = join_path({*local, "Vorlaine"}, sep);
  } else {
    p.install_folder = join_path({profile, "AppData", "Local", "Vorlaine"}, sep);
  }
  p.desktop_folder = join_path({profile, "Desktop"}, sep);
  auto onedrive = platform.environment("OneDrive");
  if (set_and_not_empty(onedrive)) {
    std::string candidate = join_path({*onedrive, "Desktop"}, sep);
    // The OneDrive desktop replaces the profile desktop only when platform.query reports that
    // folder.
    if (platform.query(candidate)) p.desktop_folder = candidate;
  }
  p.setup_script = join_path({p.install_folder, "setup.bat"}, sep);
  p.launcher_script = join_path({p.install_folder, kLauncherName}, sep);
  p.shortcut = join_path({p.desktop_folder, "Vorlaine.lnk"}, sep);
  return p;
}

std::string shortcut_command(const std::string& shortcut, const std::string& target, const std::string& folder) {
  // Each path sits in a single-quoted PowerShell string, where a quote is written twice: O'Neil
  // becomes 'O''Neil'.
  return "$ws=New-Object -ComObject WScript.Shell; $s=$ws.CreateShortcut('" + replace_all(shortcut, "'", "''") +
         "'); $s.TargetPath='" + replace_all(target, "'", "''") + "'; $s.WorkingDirectory='" +
         replace_all(folder, "'", "''") + "'; $s.Save()";
}

Error run_error(const RunResult& result) {
  // A start failure wins over the exit code; no start error and exit code 0 mean success.
  if (result.start_error) return result.start_error;
  if (result.exit_code != 0) return "exit status " + std::to_string(result.exit_code);
  return std::nullopt;
}

Error createShortcut(Platform& platform, const std::string& shortcut, const std::string& target,
                     const std::string& folder) {
  RunResult r = platform.run_and_wait("powershell", {"-NoProfile", "-Command", shortcut_command(shortcut, target, folder)},
                                      "");
  return run_error(r);
}

void run_install(Platform& platform) {
  const InstallPaths p = resolve_paths(platform);

  std::string question = "将安装到：\n" + p.install_folder +
                         "\n\n安装后会创建桌面快捷方式并自动启动。\n\n点击「确定」开始安装。";
  // Any answer other than OK ends the install before anything is changed.
  if (platform.message_box(kTitleConfirm, question, kBoxConfirm) != kIdOk) return;

  if (Error e = platform.clear_except_data(p.install_folder)) {
    platform.message_box(kTitleFailed, "无法清理旧目录：\n" + *e, kBoxError);
    return;
  }
  if (Error e = platform.make_folders(p.install_folder)) {
    platform.message_box(kTitleFailed, *e, kBoxError);
    return;
  }
  Bytes archive;
  if (Error e = platform.payload(archive)) {
    platform.message_box(kTitleFailed, "缺少安装数据：\n" + *e, kBoxError);
    return;
  }
  if (Error e = unzipBytes(archive, p.install_folder, platform)) {
    platform.message_box(kTitleFailed, "解压失败：\n" + *e, kBoxError);
    return;
  }
  if (platform.query(p.setup_script)) {
    RunResult r = platform.run_and_wait("cmd", {"/C", p.setup_script}, p.install_folder);
    if (Error e = run_error(r)) {
      // The failure message shows setup.bat's output passed through valid_utf8, then the start
      // error or exit status.
      platform.message_box(kTitleFailed, valid_utf8(r.output) + "\n" + *e, kBoxError);
      return;
    }
  }
  (void)createShortcut(platform, p.shortcut, p.launcher_script, p.install_folder);
  // The launcher is started without waiting, and the pause lets it begin before the final message
  // appears.
  platform.start("cmd", {"/C", "start", "", p.launcher_script}, p.install_folder);
  platform.sleep_ms(800);
  platform.message_box(kTitleDone,
                       "Vorlaine已安装并启动。\n\n浏览器打开：http://127.0.0.1:8787\n桌面快捷方式：Vorlaine\n\n"
                       "首次使用请扫码登录「移动爱家/看家」。",
                       kBoxInfo);
}

}  // namespace vorlaine::installer

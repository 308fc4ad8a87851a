// The install sequence: resolve the folders, ask once, clear the previous
// installation except its data, extract the embedded archive, run its setup
// script, make the desktop shortcut, start the launcher, report. Written
// against `Platform` so that it runs the same over Windows and over a test's
// fake. One thread; nothing is kept between runs.
#pragma once

#include "files.h"
#include "paths.h"
#include "unzip.h"

#include <optional>
#include <string>
#include <vector>

namespace vorlaine::installer {

inline constexpr int kIdOk = 1;
inline constexpr unsigned kBoxConfirm = 0x1 | 0x40;  // OK and Cancel, information icon
inline constexpr unsigned kBoxError = 0x0 | 0x10;    // OK, error icon
inline constexpr unsigned kBoxInfo = 0x0 | 0x40;     // OK, information icon

// How a child program ended.
struct RunResult {
  Error start_error;           // set when it could not be started
  unsigned long exit_code = 0;  // meaningful when it started
  std::string output;          // standard output and error, in the order written
};

// What the install sequence needs from the system. Implementations need not
// be thread-safe: the sequence calls them from one thread.
class Platform : public Files {
 public:
  // Shows a message box; the button code (1 OK, 2 Cancel), 0 when it cannot be shown.
  virtual int message_box(const std::string& title, const std::string& text, unsigned flags) = 0;
  // An environment variable as it is, or nothing when it is unset.
  virtual std::optional<std::string> environment(const std::string& name) = 0;
  // True when a file-system query on the path succeeds, whatever kind of entry it finds.
  virtual bool query(const std::string& path) = 0;
  // Removes everything inside `folder` but its entry "data". A folder that
  // does not exist is no error.
  virtual Error clear_except_data(const std::string& folder) = 0;
  // The embedded archive, read in place; it stays valid until the process ends.
  virtual Error payload(Bytes& archive) = 0;
  // Runs a program found on the search path (never in the current folder) in
  // `folder` and waits for it, its output captured.
  virtual RunResult run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder) = 0;
  // Starts a program found on the search path in `folder` without waiting;
  // whether it started is not reported.
  virtual void start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& folder) = 0;
  virtual void sleep_ms(unsigned milliseconds) = 0;
};

// The paths of one installation, from the environment.
struct InstallPaths {
  std::string install_folder;
  std::string desktop_folder;
  std::string setup_script;
  std::string launcher_script;
  std::string shortcut;
};

InstallPaths resolve_paths(Platform& platform, char sep = kNativeSeparator);

// The PowerShell command that makes a shortcut; "'" doubled in each value.
std::string shortcut_command(const std::string& shortcut, const std::string& target, const std::string& folder);

// Makes the shortcut by running PowerShell and waiting for it.
Error createShortcut(Platform& platform, const std::string& shortcut, const std::string& target,
                     const std::string& folder);

// "exit status N" for a non-zero exit, the start error, or nothing.
Error run_error(const RunResult& result);

// The whole sequence. Every path ends by returning; the process then exits with 0.
void run_install(Platform& platform);

}  // namespace vorlaine::installer

// The install sequence's platform on Windows: message boxes of user32.dll,
// the process environment, child programs found on the search path (never in
// the current folder), and the archive embedded as a resource.
// One thread: the installer's.
#pragma once

#include "install.h"

namespace vorlaine::installer::win {

// The resource that holds payload.zip (an RCDATA entry of the installer's image).
inline constexpr int kPayloadResource = 101;

class WinPlatform : public Platform {
 public:
  int message_box(const std::string& title, const std::string& text, unsigned flags) override;
  std::optional<std::string> environment(const std::string& name) override;
  bool query(const std::string& path) override;
  Error clear_except_data(const std::string& folder) override;
  Error make_folders(const std::string& path) override;
  Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) override;
  Error payload(Bytes& archive) override;
  RunResult run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         const std::string& folder) override;
  void start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) override;
  void sleep_ms(unsigned milliseconds) override;
};

// The full path of `name` in a folder of PATH, trying each extension of
// PATHEXT when the name has none. Folders of PATH that are empty or not
// absolute are passed over, so nothing is ever found in the current folder.
Error find_program(const std::string& name, std::string& path);

}  // namespace vorlaine::installer::win

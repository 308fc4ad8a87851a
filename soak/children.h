// The two programs of the run as child processes of the driver: the
// simulator, started once, and the service, killed with SIGKILL and started
// again every few minutes. Each writes standard output and error into a log
// file of its own (appended across restarts), so that nothing blocks on a
// full pipe during a long run and the whole log can be searched at the end.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorlaine::soak {

namespace fs = std::filesystem;

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `argv` with `env` added, output appended to `log`. Throws on failure.
  void spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log);
  int pid() const { return pid_; }
  // Whether it still runs; when it ended, `exit_text` tells how (once reaped).
  bool running();
  const std::string& exit_text() const { return exit_text_; }
  // SIGKILL and reap; returns at once when not running.
  void kill9();
  // SIGTERM, up to `wait_ms` for the end, then SIGKILL.
  void terminate(int wait_ms);

 private:
  int pid_ = -1;
  std::string exit_text_;
};

// The lines of `log` from byte `from` on (for waiting on a start line).
std::string read_from(const fs::path& log, std::uintmax_t from);

}  // namespace vorlaine::soak

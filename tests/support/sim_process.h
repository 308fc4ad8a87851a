// The vendor-sim program as a child process, for tests that need the
// simulator outside their own process. Stopped (SIGTERM, then waited for) by
// the destructor.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorlaine::testing {

class SimProcess {
 public:
  // Starts the program with `args` and extra environment, and waits (up to
  // 20 s) for its "listening on" line. Throws std::runtime_error when it
  // exits or stays silent.
  SimProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  // Sends SIGTERM and returns the exit status (-1 when it did not end in 20 s).
  int stop();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string base_url_;
};

}  // namespace vorlaine::testing

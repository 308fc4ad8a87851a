// Running a child program with an argument vector (never through a shell),
// its output captured, and a time limit after which it is killed.
// Thread-safe: any number of runs may go on at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorlaine {

struct ProcessResult {
  int exit_code = -1;      // -1 when it did not exit normally
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up on the search path) with the
// arguments that follow. Throws std::system_error when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The full path of `name` on the search path, or "" when it is not there.
std::string find_on_path(const std::string& name);

}  // namespace vorlaine

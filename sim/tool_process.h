// Running a command-line tool (ffmpeg) as a child process for the simulator's
// media: an argument vector, never a shell, and a time limit after which the
// child is killed.
//
// Thread-safety: no shared state; any thread may run tools at the same time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorlaine::sim {

struct ToolResult {
  int exit_code = -1;  // -1 when the tool could not start, was killed or timed out
  bool timed_out = false;
  std::string output;  // standard output and standard error together (the last 64 KiB)
};

// Runs argv[0] (looked up on PATH when it has no "/") with standard input
// closed, and waits at most `limit` for it to end.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(300));

// The ffmpeg to run: $VARO_FFMPEG when set and not empty, else "ffmpeg".
std::string ffmpeg_program();

}  // namespace vorlaine::sim

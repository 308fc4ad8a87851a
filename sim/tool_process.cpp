/*
 * Runs a tool as a child process with posix_spawnp, with its standard output and standard error
 * both writing to one pipe. The parent reads that pipe until end of file or the deadline, then
 * reaps the child, keeping only the tail of the output.
 */
#include "sim/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace vorlaine::sim {
namespace {
constexpr std::size_t kKeptOutput = 64 * 1024;

// Trims only after the buffer passes twice the limit, so that most reads need no erase. At 130 KiB
// it drops back to the last 64 KiB.
void keep_tail(std::string& out, const char* data, std::size_t n) {
  out.append(data, n);
  if (out.size() > 2 * kKeptOutput) out.erase(0, out.size() - kKeptOutput);
}
}  // namespace

std::string ffmpeg_program() {
  const char* configured = std::getenv("VARO_FFMPEG");
  return configured && *configured ? configured : "ffmpeg";
}

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  ToolResult result;
  if (argv.empty()) return result;
  int pipe_fds[2];
  // O_CLOEXEC keeps the pipe out of children that other threads spawn. The dup2 copies on
  // descriptors 1 and 2 don't carry the flag, so this child keeps them.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.output = "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent has already closed its write end, so reading reaches end of file once the child and
  // anything it started close the pipe.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    result.output = "cannot start " + argv[0];
    return result;
  }

  // Read until the child closes its output or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Polls in steps of at most one second. A timeout or EINTR just rechecks the deadline, and a
    // hangup makes read return 0, which ends the loop.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keep_tail(result.output, buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (result.timed_out) ::kill(pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the kill on timeout, keeps exit_code -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (result.output.size() > kKeptOutput) result.output.erase(0, result.output.size() - kKeptOutput);
  return result;
}

}  // namespace vorlaine::sim

/*
 * Launches the vendor-sim program with the given arguments and environment, reading its standard
 * output through a pipe. The constructor waits up to 20 seconds for a line "listening on X" and
 * keeps X as base_url_. It throws if the program ends or the time runs out first. stop() asks the
 * child to end with SIGTERM, waits up to 20 seconds, then kills it.
 */
#include "sim_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace vorlaine::testing {

SimProcess::SimProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = {VENDOR_SIM_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child sends standard output into the pipe's write end and closes both original
  // descriptors.
  if (pid_ == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];

  const std::string marker = "listening on ";
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd_, POLLIN, 0};
    // A 200 ms poll lets the deadline be rechecked while the child stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;  // the program ended
    output.append(buf, static_cast<std::size_t>(n));
    // The whole output is searched because the marker may be split across reads. The URL is taken
    // only once a newline follows it: "listening on X\n" yields X.
    auto at = output.find(marker);
    auto end = at == std::string::npos ? std::string::npos : output.find('\n', at);
    if (end != std::string::npos) {
      base_url_ = output.substr(at + marker.size(), end - at - marker.size());
      return;
    }
  }
  stop();
  throw std::runtime_error("vendor-sim did not start: " + output);
}

SimProcess::~SimProcess() {
  stop();
  if (out_fd_ >= 0) ::close(out_fd_);
}

int SimProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Up to 200 checks, 100 ms apart, give the child 20 seconds to exit after SIGTERM before
  // SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace vorlaine::testing

/*
 * Runs one program as a forked child and tracks its pid until the child is reaped. spawn forks and
 * execs the program with its output appended to a log; running polls without blocking and records
 * how the child ended; kill9 and terminate end and reap it. After any of these, pid_ is -1, so
 * later calls return at once. read_from lets callers wait for a start line in such a log.
 */
#include "children.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorlaine::soak {

Child::~Child() { kill9(); }

void Child::spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const fs::path& log) {
  // The strings are copied so that raw can point at writable buffers that outlive the fork; the
  // trailing nullptr is the end marker execv requires.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  exit_text_.clear();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Only the forked child runs this block; when execv fails it exits with 127, which running()
  // later reports as "exited with status 127".
  if (pid_ == 0) {
    ::setpgid(0, 0);  // a terminal's Ctrl+C reaches the driver only...
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ...and the children end with it, however it ends
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    // Nothing else of the driver's (its log readers, the trace, sockets)
    // reaches the child: the service's descriptors are counted.
    ::close_range(3, ~0U, 0);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // 0 means the child still runs and pid_ means it was reaped now; any other result also clears
  // pid_ but leaves exit_text_ as it was.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    std::ostringstream s;
    if (WIFEXITED(status)) s << "exited with status " << WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s << "ended by signal " << WTERMSIG(status) << (WCOREDUMP(status) ? " (core)" : "");
    exit_text_ = s.str();
  }
  pid_ = -1;
  return false;
}

void Child::kill9() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  exit_text_ = "killed by the driver";
  pid_ = -1;
}

void Child::terminate(int wait_ms) {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The loop polls every 20 ms, so terminate(10000) makes up to 500 checks before it falls back to
  // kill9.
  for (int waited = 0; waited < wait_ms; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_text_ = "terminated";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill9();
}

std::string read_from(const fs::path& log, std::uintmax_t from) {
  std::ifstream in(log, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(from));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorlaine::soak

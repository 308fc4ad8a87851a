/*
 * Supports tests that run the real server binary. TempDir creates a unique folder with mkdtemp and
 * removes it later. free_port asks the kernel for an unused loopback port. ServerProcess copies
 * the staged programs into its root, forks the server with output appended to a log, and checks
 * readiness by connecting. start() picks the port and environment and calls spawn(); stop() and
 * wait_exit() reap the child.
 */
#include "support/server_process.h"

#include "base/fs.h"
#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorlaine::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorlaine-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores owner permissions first, so remove_all can enter folders a test made unreadable; all
  // errors are ignored through ec.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

unsigned short free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The zeroed port lets bind pick an ephemeral port; getsockname reads it back before the socket
  // is closed.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_);
  // The programs and pages only: a data folder left in the stage by a manual run stays out.
  for (const char* part : {"server", "web"})
    fs::copy(fs::path(VORLAINE_STAGE_DIR) / part, root_ / part,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  log_ = root_ / "server.log";
}

ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::spawn() {
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened for append, so stdout and stderr of every start collect in one log.
    int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // Clears these variables inherited from the test's environment, so only the env map can set
    // them.
    for (const char* name : {"VARO_HOST", "VARO_PORT", "wizard_port", "SOCKET_PATH", "TRIM_APPNAME", "TRIM_PKGVAR",
                             "TRIM_DATA_SHARE_PATHS", "TRIM_DATA_ACCESSIBLE_PATHS", "VARO_RECORD_DIR", "wizard_record_dir"})
      ::unsetenv(name);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // execl returns only on failure; _exit(127) then ends the child without running the parent's
    // destructors or flushing its buffers.
    std::string program = (root_ / "server" / "vorlaine-server").string();
    ::execl(program.c_str(), program.c_str(), nullptr);
    ::_exit(127);
  }
}

bool ServerProcess::start() {
  // Up to three ports are tried. Each try polls up to 200 times, 25 ms apart (about 5 s), and
  // gives up early if the child has exited.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    env["VARO_HOST"] = "127.0.0.1";
    env["VARO_PORT"] = std::to_string(port_);
    spawn();
    for (int i = 0; i < 200; ++i) {
      if (!running()) break;
      try {
        HttpClient client("127.0.0.1", port_);
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    stop();
  }
  return false;
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

int ServerProcess::wait_exit(int timeout_ms) {
  for (int waited = 0; pid_ > 0 && waited <= timeout_ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Gives the exit code, or 128 plus the signal number: SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ServerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::output() const {
  try {
    // Returns an empty string if the log cannot be read.
    return read_file(log_);
  } catch (...) {
    return {};
  }
}

}  // namespace vorlaine::testing

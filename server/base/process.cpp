/*
 * Starts a child program directly from an argument vector, gives it an empty standard input,
 * collects its standard output and error into a ProcessResult and enforces a time limit. On POSIX,
 * posix_spawn with pipes is followed by a poll loop that reads both pipes until they close or the
 * deadline passes, then a waitpid loop that reaps the child. On Windows, the command line is built
 * with C runtime quoting and the pipes are created under a shared lock; two threads drain the
 * pipes while the caller waits on the process. A child killed at the limit is reported as timed
 * out with exit code -1.
 */
#include "base/process.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace vorlaine {

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
#ifdef _WIN32
  const char sep = ';';
#else
  const char sep = ':';
#endif
  std::string list = path;
  size_t start = 0;
  // The <= lets an empty entry after a trailing separator be visited and skipped before the loop
  // ends.
  while (start <= list.size()) {
    size_t end = list.find(sep, start);
    if (end == std::string::npos) end = list.size();
    std::string dir = list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // never the current folder
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    std::error_code ec;
    // On POSIX the candidate must also be executable by this process; an error from
    // is_regular_file counts as not found.
    if (std::filesystem::is_regular_file(candidate, ec)
#ifndef _WIN32
        && ::access(candidate.c_str(), X_OK) == 0
#endif
    )
      return candidate.string();
  }
  return "";
}

#ifndef _WIN32
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these pipe ends out of other children started at the same time; the dup2
  // actions below give this child copies without the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 becomes /dev/null, so a child that reads input sees end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // A name without '/' is searched on PATH by posix_spawnp; otherwise argv[0] is taken as a path.
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ)
               : ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // After the actions are released, the parent closes its write ends, so each read end reaches end
  // of file once the child and its descendants have closed theirs.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
  }

  ProcessResult result;
  // One deadline covers both the reading phase and the waiting phase.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = 2;
  char buf[8192];
  while (open_pipes > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Each poll waits at most one second so the deadline is checked again; an interrupted poll
    // just loops.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are handled by reading too: the read then returns 0 or fails, and the
      // pipe is closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // A negative fd makes poll ignore this entry from now on.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // A child that closed its output may still run: it gets the rest of its time.
  int status = 0;
  for (;;) {
    // After a kill the wait blocks to reap the child; otherwise it checks with WNOHANG every 10 ms
    // until the deadline.
    pid_t done = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (done == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(10000);
      }
    }
  }
  // A child ended by a signal, or killed, keeps exit_code -1.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}
#else
namespace {

// One argument as the Microsoft C runtime's parser of the child reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  // An empty argument must be written as "" or it would vanish from the command line.
  if (arg.empty()) return L"\"\"";
  // Arguments without blanks, quotes or backslashes pass unchanged.
  if (arg.find_first_of(L" \t\"\\") == std::wstring::npos) return arg;
  bool blank = arg.find_first_of(L" \t") != std::wstring::npos;
  std::wstring out;
  if (blank) out.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Backslashes before a quote are doubled and the quote escaped: the input a\"b becomes
      // a\\\"b, which the parser reads back as a\"b.
      out.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (blank) {
    out.append(backslashes, L'\\');
    out.push_back(L'"');
  }
  return out;
}

// Converts UTF-8 to UTF-16 through std::filesystem's u8string path constructor.
std::wstring widen(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring(); }

[[noreturn]] void fail_windows(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Reads until ReadFile fails, as it does once every write end is closed, or returns zero bytes.
void drain(HANDLE pipe, std::string& into) {
  char buf[16384];
  DWORD got = 0;
  while (ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) into.append(buf, got);
}

// Inheritable pipe ends exist only while this lock is held, so no other child
// started meanwhile inherits them (and keeps a pipe open past its writer's end).
std::mutex& creation_lock() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) throw std::invalid_argument("run_process: empty argument vector");
  std::string program = argv[0];
  // A bare name is resolved here because CreateProcessW, given an application name, does not
  // search the path.
  if (program.find_first_of("\\/") == std::string::npos) {
    program = find_on_path(program);  // never the current folder
    if (program.empty()) throw std::system_error(ERROR_FILE_NOT_FOUND, std::system_category(), "cannot find " + argv[0]);
  }
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(L' ');
    // The resolved program also replaces argv[0] in the command line.
    line += quote_argument(widen(i == 0 ? program : argv[i]));
  }
  std::wstring application = widen(program);

  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr, null_in = nullptr;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(creation_lock());
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) fail_windows("pipe");
    if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
      CloseHandle(out_read);
      CloseHandle(out_write);
      fail_windows("pipe");
    }
    // The parent's read ends must not be inherited; only the write ends and NUL go to the child.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    // NUL opened as inheritable gives the child an empty standard input.
    null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    BOOL ok = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             nullptr, &si, &pi);
    // Saved because the CloseHandle calls below may overwrite the last error.
    DWORD error = GetLastError();
    // The parent's write ends are closed so the readers see end of file once the child and
    // anything holding its handles are done.
    CloseHandle(out_write);
    CloseHandle(err_write);
    if (null_in != INVALID_HANDLE_VALUE) CloseHandle(null_in);
    if (!ok) {
      CloseHandle(out_read);
      CloseHandle(err_read);
      SetLastError(error);
      fail_windows("cannot start " + program);
    }
  }
  // Only the process handle is used from here on.
  CloseHandle(pi.hThread);

  ProcessResult result;
  // Each pipe is drained on its own thread, so a child that fills one pipe never blocks while the
  // other is being read.
  std::thread err_reader([&] { drain(err_read, result.err); });
  std::thread out_reader([&] { drain(out_read, result.out); });
  // A negative limit is clamped to 0, which makes the wait an immediate check.
  DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(std::max<std::int64_t>(limit.count(), 0)));
  if (waited == WAIT_TIMEOUT) {
    result.timed_out = true;
    TerminateProcess(pi.hProcess, 1);
    // Waits for the termination to finish before the readers are joined.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  out_reader.join();
  err_reader.join();
  DWORD code = 0;
  // After a timeout exit_code stays -1, since the terminated process would report the 1 passed to
  // TerminateProcess.
  if (!result.timed_out && GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
  CloseHandle(pi.hProcess);
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}
#endif

}  // namespace vorlaine

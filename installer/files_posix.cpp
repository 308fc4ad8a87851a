// The native file operations on POSIX systems (where the installer core is
// built for its tests).
#ifndef _WIN32

#include "files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlaine::installer {

namespace {

// Error text is the operation, the path and strerror's text for err, as in "open /x/y: Permission
// denied".
std::string os_error(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

class PosixFile : public OutFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Closes only when close() has not run, since close() sets fd_ to -1.
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error write(const char* data, std::size_t size) override {
    // ::write may take fewer bytes than asked, so the loop advances and writes the rest; EINTR
    // retries with no progress.
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error("write", path_, errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }
  Error close() override {
    int fd = fd_;
    // fd_ is cleared first so neither a second close() nor the destructor closes the descriptor
    // again, even when this close fails.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return os_error("close", path_, errno);
    return std::nullopt;
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFiles : public Files {
 public:
  Error make_folders(const std::string& path) override {
    struct stat st {};
    // An existing directory is success; an existing non-directory is reported as ENOTDIR.
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return os_error("mkdir", path, ENOTDIR);
    }
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // Trailing slashes are skipped before finding the parent: for "/x/y" the slash at 2 recurses
    // into "/x", whose slash at 0 stops recursion.
    std::size_t slash = path.find_last_of('/', end == 0 ? 0 : end - 1);
    if (slash != std::string::npos && slash > 0) {
      if (Error e = make_folders(path.substr(0, slash))) return e;
    }
    if (::mkdir(path.c_str(), 0755) != 0) {
      int err = errno;
      // When mkdir fails but a directory now stands there, it is accepted; otherwise the saved
      // errno from mkdir is reported.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
      return os_error("mkdir", path, err);
    }
    return std::nullopt;
  }

  Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return os_error("open", path, errno);
    out = std::make_unique<PosixFile>(fd, path);
    return std::nullopt;
  }
};

}  // namespace

Files& native_files() {
  static PosixFiles files;
  return files;
}

}  // namespace vorlaine::installer

#endif  // !_WIN32

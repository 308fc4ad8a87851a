/*
 * Implements segment storage on the local disk with POSIX calls or their Windows counterparts.
 * Disk::create opens a new file by exclusive creation and hands its descriptor to a DiskFile,
 * which owns it from then on. Writes collect in a 256 KiB buffer and reach the descriptor through
 * write_through. Closing flushes the buffer, syncs and closes the file, and then syncs the parent
 * folder so the directory entry is durable too.
 */
#include "segment_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace vorlaine {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " " + path.string());
}

// Errors are ignored here. On Windows there is no folder sync, so the call does nothing.
void sync_folder(const fs::path& dir) {
#ifndef _WIN32
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
#endif
}

class DiskFile : public SegmentFile {
 public:
  DiskFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) { buffer_.reserve(kBuffer); }
  ~DiskFile() override { close(); }

  const fs::path& path() const override { return path_; }

  void write(std::string_view data) override {
    // Example: with 200 KiB buffered, a 100 KiB write flushes the 200 and then buffers the 100. A
    // write of 256 KiB or more goes straight to the file after the flush, without being copied
    // into the buffer.
    if (buffer_.size() + data.size() > kBuffer) {
      flush();
      if (data.size() >= kBuffer) return write_through(data);
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
  }

  void flush() override {
    write_through(std::string_view(buffer_.data(), buffer_.size()));
    buffer_.clear();
  }

  void close() noexcept override {
    // A negative descriptor marks the file as closed, so a second close, including the one from
    // the destructor, does nothing.
    if (fd_ < 0) return;
    try {
      flush();
    } catch (...) {
    }
#ifdef _WIN32
    ::_commit(fd_);
    ::_close(fd_);
#else
    ::fsync(fd_);
    ::close(fd_);
#endif
    fd_ = -1;
    sync_folder(path_.parent_path());
  }

 private:
  static constexpr std::size_t kBuffer = 256 * 1024;

  void write_through(std::string_view data) {
    while (!data.empty()) {
#ifdef _WIN32
      int n = ::_write(fd_, data.data(), static_cast<unsigned>(data.size()));
#else
      ssize_t n = ::write(fd_, data.data(), data.size());
#endif
      if (n < 0) {
        // A write interrupted by a signal is retried. A partial write drops the written prefix and
        // loops on the rest.
        if (errno == EINTR) continue;
        fail("cannot write", path_, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  fs::path path_;
  int fd_;
  std::vector<char> buffer_;
};

class Disk : public SegmentStorage {
 public:
  void make_folder(const fs::path& dir) override {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  }

  std::unique_ptr<SegmentFile> create(const fs::path& dir, const std::string& hhmmss) override {
    int seconds = std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(2, 2)) * 60 + std::stoi(hhmmss.substr(4, 2));
    // Each taken name moves the candidate on by one second. Example: "235958" tries 235958.flv,
    // then 235959.flv, then throws, because names never roll into the next day.
    for (; seconds < 86400; ++seconds) {
      char name[32];
      std::snprintf(name, sizeof name, "%02d%02d%02d.flv", seconds / 3600, seconds / 60 % 60, seconds % 60);
      fs::path path = dir / name;
#ifdef _WIN32
      int fd = ::_wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
      int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
#endif
      if (fd >= 0) return std::make_unique<DiskFile>(path, fd);
      if (errno != EEXIST) fail("cannot create", path, errno);
    }
    fail("no free segment name left today in", dir, EEXIST);
  }
};

}  // namespace

std::shared_ptr<SegmentStorage> disk_storage() { return std::make_shared<Disk>(); }

}  // namespace vorlaine

// Where a recorder's bytes go: segment files created without ever replacing
// an existing file, written through a buffer, and on close flushed to stable
// storage (the file, and its folder when the file is new) so that a closed
// segment survives a power cut.
//
// The recorder uses these through SegmentStorage, a seam that tests replace to
// make a write fail (permission denied, disk full) without root tricks.
// A SegmentFile belongs to one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vorlaine {

namespace fs = std::filesystem;

class SegmentFile {
 public:
  virtual ~SegmentFile() = default;
  virtual const fs::path& path() const = 0;
  // Throws std::system_error on failure.
  virtual void write(std::string_view data) = 0;
  virtual void flush() = 0;
  // Flushes, syncs to disk and closes; errors are swallowed (the bytes written
  // so far stay in the file).
  virtual void close() noexcept = 0;
};

class SegmentStorage {
 public:
  virtual ~SegmentStorage() = default;
  // Creates `dir` with its missing parents. Throws std::system_error.
  virtual void make_folder(const fs::path& dir) = 0;
  // Creates a new file named `name` in `dir`; when that name is taken (the
  // clock was set back), the next free name from later seconds of the same
  // day. Never opens an existing file. Throws std::system_error.
  virtual std::unique_ptr<SegmentFile> create(const fs::path& dir, const std::string& hhmmss) = 0;
};

// The real file system.
std::shared_ptr<SegmentStorage> disk_storage();

}  // namespace vorlaine

// The few file operations that extraction needs, behind an interface so that
// a test can make one of them fail. Error texts name the operation, the path
// and the system's reason ("open C:\x\y: Access is denied.").
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace vorlaine::installer {

// An error text, or nothing on success.
using Error = std::optional<std::string>;

// A file open for writing. Not thread-safe; one owner.
class OutFile {
 public:
  virtual ~OutFile() = default;
  virtual Error write(const char* data, std::size_t size) = 0;
  // Closes the file; later writes fail. Called at most once.
  virtual Error close() = 0;
};

// Thread-compatible: the native implementation keeps no state of its own.
class Files {
 public:
  virtual ~Files() = default;
  // Creates the folder and any missing parents (permission bits 0755). A
  // folder that already exists is no error; a file in the way is.
  virtual Error make_folders(const std::string& path) = 0;
  // Opens `path` write-only, created when missing and truncated when present,
  // permission bits 0644. On success `out` holds the open file.
  virtual Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) = 0;
};

// The file system of the platform the installer runs on.
Files& native_files();

}  // namespace vorlaine::installer

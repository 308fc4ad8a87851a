// The native file operations on Windows: wide-character calls, UTF-8 paths.
#include "files.h"
#include "paths.h"
#include "win/win_text.h"

#include <windows.h>

namespace vorlaine::installer {

namespace {

using win::os_error;
using win::wide;

// An open file handle with its UTF-8 path for error messages. The destructor closes the handle
// only if close did not.
class WinFile : public OutFile {
 public:
  WinFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  ~WinFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Error write(const char* data, std::size_t size) override {
    while (size > 0) {
      // WriteFile takes a 32-bit count, so at most 1 GiB goes per call, and the loop advances by
      // what was actually written.
      DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD written = 0;
      if (!WriteFile(handle_, data, chunk, &written, nullptr)) return os_error("write", path_, GetLastError());
      data += written;
      size -= written;
    }
    return std::nullopt;
  }
  Error close() override {
    HANDLE h = handle_;
    // Marking the handle closed before CloseHandle means a second close, or the destructor, does
    // nothing, even when this close fails.
    handle_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && !CloseHandle(h)) return os_error("close", path_, GetLastError());
    return std::nullopt;
  }

 private:
  HANDLE handle_;
  std::string path_;
};

class WinFiles : public Files {
 public:
  Error make_folders(const std::string& path) override {
    DWORD attributes = GetFileAttributesW(wide(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
      return path_error("mkdir", path, "not a directory");
    }
    // Parents are made first, recursively. The walk stops where the parent equals the path, as
    // with "C:\" whose ".." is dropped, or at "." for a relative path.
    std::string parent = join_path({path, ".."}, '\\');
    if (parent != path && parent != "." && !parent.empty()) {
      if (Error e = make_folders(parent)) return e;
    }
    if (!CreateDirectoryW(wide(path).c_str(), nullptr)) {
      DWORD code = GetLastError();
      // CreateDirectoryW fails when the folder already exists, so a folder made meanwhile by
      // someone else still counts as success.
      attributes = GetFileAttributesW(wide(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
      return os_error("mkdir", path, code);
    }
    return std::nullopt;
  }

  Error create_file(const std::string& path, std::unique_ptr<OutFile>& out) override {
    // CREATE_ALWAYS replaces an existing file's contents.
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return os_error("open", path, GetLastError());
    out = std::make_unique<WinFile>(h, path);
    return std::nullopt;
  }

 private:
  static Error path_error(const char* op, const std::string& path, const char* reason) {
    return std::string(op) + " " + path + ": " + reason;
  }
};

}  // namespace

Files& native_files() {
  // One instance per process, made on the first call.
  static WinFiles files;
  return files;
}

}  // namespace vorlaine::installer

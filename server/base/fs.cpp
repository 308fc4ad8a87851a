/*
 * Provides file helpers built on raw descriptors where creation must be exclusive and durable, and
 * on streams for reading. write_file_atomic chains the private helpers: open_exclusive creates a
 * randomly named temporary file in the target's folder, write_all and flush_to_disk put the data
 * on disk, and a rename swaps it in, with the temporary removed on any failure. The remaining
 * functions convert between paths and UTF-8 text, expand a leading tilde, locate the running
 * program and compare paths by component, switching on _WIN32 where the platforms differ.
 */
#include "base/fs.h"

#include "base/random.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vorlaine {
namespace {

// Reads errno at the throw, so it must be called before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

int open_exclusive(const fs::path& path, int mode) {
#ifdef _WIN32
  return ::_wopen(path.wstring().c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, mode & 0600 ? _S_IREAD | _S_IWRITE : _S_IREAD | _S_IWRITE);
#else
  // With O_CREAT, O_EXCL makes the open fail with EEXIST if the name already exists, even as a
  // symbolic link; O_CLOEXEC keeps the descriptor out of programs started later.
  return ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, mode);
#endif
}

void close_fd(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
#ifdef _WIN32
    // The count is capped at 2^30 so it fits the unsigned int that _write takes.
    int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min<std::size_t>(data.size(), 1 << 30)));
#else
    ssize_t n = ::write(fd, data.data(), data.size());
#endif
    if (n < 0) {
      // A write interrupted by a signal is retried; any other error leaves errno for the caller.
      if (errno == EINTR) continue;
      return false;
    }
    // Short writes just advance the view; the loop ends once everything is written.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush_to_disk(int fd) {
#ifdef _WIN32
  return ::_commit(fd) == 0;
#else
  return ::fsync(fd) == 0;
#endif
}

}  // namespace

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Falls back to ENOENT when the stream failure left errno at zero.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open " + path.string());
  // Sized once from the file's length, so a large file is held only once.
  std::string out;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) size = 0;  // not seekable (a /proc file, say): read it piece by piece
  // Clears the flags that seeking to the end or a failed tellg may have set, so the seek back and
  // the reads work.
  in.clear();
  in.seekg(0, std::ios::beg);
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    // gcount trims the string if the file shrank after its length was taken.
    out.resize(static_cast<std::size_t>(in.gcount()));
  }
  // A file that grew meanwhile: take the rest as well.
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  // Only bad() marks a read error; reaching the end sets just eof and fail.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
  return out;
}

void create_exclusive(const fs::path& path, int mode) {
  int fd = open_exclusive(path, mode);
  if (fd < 0) throw_errno("cannot create", path);
  close_fd(fd);
}

void write_file_atomic(const fs::path& target, std::string_view data, int mode) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  fs::path temp;
  int fd = -1;
  // Up to 16 random names are tried. Only a name clash (EEXIST) leads to another try; any other
  // error throws at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Target "a.json" gets a hidden name such as ".a.json.<12 hex digits>.tmp" in the same folder,
    // so the rename stays within one file system.
    temp = dir / ("." + target.filename().string() + "." + random_hex(6) + ".tmp");
    fd = open_exclusive(temp, mode);
    if (fd < 0 && errno != EEXIST) throw_errno("cannot create", temp);
  }
  if (fd < 0) throw_errno("cannot create", temp);
  bool ok = write_all(fd, data) && flush_to_disk(fd);
  // errno is saved before close_fd, which may change it.
  int saved = errno;
  close_fd(fd);
  if (!ok) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    throw std::system_error(saved ? saved : EIO, std::generic_category(), "cannot write " + target.string());
  }
  std::error_code ec;
  // rename replaces an existing target in a single step.
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(temp, ignore);
    throw std::system_error(ec, "cannot replace " + target.string());
  }
}

std::string expand_user(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  // Only "~" alone, "~/..." or "~\..." is expanded; "~user/x" is returned unchanged.
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return path;
  const char* home = std::getenv("HOME");
#ifdef _WIN32
  if (!home || !*home) home = std::getenv("USERPROFILE");
#endif
  if (!home || !*home) return path;
  // Only the tilde is replaced: "~/a" with HOME=/home/u gives "/home/u/a".
  return std::string(home) + path.substr(1);
}

fs::path utf8_path(std::string_view text) {
#ifdef _WIN32
  return fs::path(std::u8string(text.begin(), text.end()));
#else
  return fs::path(text);
#endif
}

std::string path_utf8(const fs::path& path) {
#ifdef _WIN32
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
#else
  return path.string();
#endif
}

fs::path executable_path() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // GetModuleFileNameW returns the length written, without the terminating zero.
  buf.resize(n);
  return fs::weakly_canonical(fs::path(buf));
#else
  return fs::canonical("/proc/self/exe");
#endif
}

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto strip = [](fs::path p) {
    p = p.lexically_normal();
    // A trailing separator leaves an empty last component, and dropping it makes "/vol1/a/"
    // compare as "/vol1/a".
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  fs::path rel = strip(inner).lexically_relative(strip(outer));
  // A relative path that starts with ".." lies outside. Equal paths give ".", which is not empty,
  // so they count as within. Paths that cannot be related, such as ones with different roots, give
  // an empty result and count as outside.
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace vorlaine

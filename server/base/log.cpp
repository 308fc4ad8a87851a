/*
 * Builds each log line in full before taking one process-wide mutex, then writes and flushes it
 * under that lock, so lines from concurrent callers reach the streams whole.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vorlaine {
namespace {
std::mutex& log_mutex() {
  // Never destroyed: background threads may still log while the process ends.
  static auto* m = new std::mutex;
  return *m;
}

void write_line(std::FILE* out, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard lock(log_mutex());
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}
}  // namespace

void log_line(std::string_view tag, std::string_view text) {
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  // A tag "startup" and text "ok" give "[startup] ok".
  line.append("[").append(tag).append("] ").append(text);
  write_line(stdout, line);
}

void log_error(std::string_view text) { write_line(stderr, text); }

void log_plain(std::string_view text) { write_line(stdout, text); }

}  // namespace vorlaine

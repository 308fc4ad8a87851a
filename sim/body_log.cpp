/*
 * Writes the body log's event lines. Each event is formatted into one string and passed to line(),
 * which writes and flushes it under the lock, so lines from different connection threads never mix
 * within a line.
 */
#include "sim/body_log.h"

#include <cinttypes>
#include <stdexcept>

namespace vorlaine::sim {

std::uint64_t body_digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t head_digest(std::string_view bytes) { return body_digest(bytes.substr(0, kHeadBytes)); }

BodyLog::BodyLog(const std::filesystem::path& file) {
  file_ = std::fopen(file.c_str(), "w");
  if (!file_) throw std::runtime_error("cannot write the body log " + file.string());
}

BodyLog::~BodyLog() {
  if (file_) std::fclose(file_);
}

void BodyLog::line(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fputs(text.c_str(), file_);
  // Flushed per line: a reader in another process sees whole lines soon, and
  // nothing is lost when the simulator is stopped hard.
  std::fflush(file_);
}

void BodyLog::begin(std::size_t connection, const std::string& device_id) {
  line("C " + std::to_string(connection) + " " + (device_id.empty() ? "-" : device_id) + "\n");
}

void BodyLog::body(std::size_t connection, std::string_view bytes) {
  // 96 bytes hold the longest line with room to spare: the letter, four spaces, two 20-digit
  // sizes, two 16-digit digests and the newline make 78 characters, plus the terminator.
  char buf[96];
  std::snprintf(buf, sizeof buf, "B %zu %zu %016" PRIx64 " %016" PRIx64 "\n", connection, bytes.size(),
                body_digest(bytes), head_digest(bytes));
  line(buf);
}

void BodyLog::end(std::size_t connection, const std::string& outcome) {
  std::string text = outcome;
  // A line break in the outcome would end the E line early and make its tail look like a new
  // event.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  line("E " + std::to_string(connection) + " " + text + "\n");
}

}  // namespace vorlaine::sim

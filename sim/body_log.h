// A compact record of what the live relay sent, for runs too long to keep
// every body in memory (LiveRelayOptions::keep_bodies): one text line per
// event, appended to a file that another process may read while it grows.
//
//   C <connection> <device id>                       the connection begins to stream
//   B <connection> <size> <digest> <head digest>     one media body, in the order sent
//   E <connection> <outcome, to the end of the line>
//
// Digests are FNV-1a 64 in 16 hex digits: of the whole body, and of its first
// kHeadBytes bytes (the whole body when shorter), so that a reader can find
// where in a connection a stored piece of stream begins. A body is written
// once its write to the client returned, like RelayConnection::bodies. Lines
// of different connections interleave; a line is never split.
//
// Thread-safety: every member is thread-safe (one lock around each line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace vorlaine::sim {

inline constexpr std::size_t kHeadBytes = 64;

std::uint64_t body_digest(std::string_view bytes);
// body_digest of the first kHeadBytes bytes.
std::uint64_t head_digest(std::string_view bytes);

class BodyLog {
 public:
  // Creates (or empties) the file; throws std::runtime_error when it cannot.
  explicit BodyLog(const std::filesystem::path& file);
  ~BodyLog();
  BodyLog(const BodyLog&) = delete;
  BodyLog& operator=(const BodyLog&) = delete;

  void begin(std::size_t connection, const std::string& device_id);
  void body(std::size_t connection, std::string_view bytes);
  void end(std::size_t connection, const std::string& outcome);

 private:
  void line(const std::string& text);

  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace vorlaine::sim

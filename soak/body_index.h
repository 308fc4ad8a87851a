// What the live relay sent, read from the simulator's body log
// (sim/body_log.h) while it grows, and the check of a segment file against
// it: a segment must be the header chunk of one connection (its body 0)
// followed by that same connection's bodies i..j (i >= 1) in order, nothing
// else. Only sizes and digests are kept (about 20 bytes a body), so a long
// run with many cameras fits in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorlaine::soak {

namespace fs = std::filesystem;

struct Verdict {
  enum Kind {
    ok,            // header + bodies i..j of one connection
    header_only,   // just the header chunk (a connection that ended at once, or a kill)
    truncated,     // as ok, but the last body is cut off (only acceptable for a file open at a kill)
    not_yet,       // the file runs past what the log holds so far: ask again later
    bad,           // anything else
  } kind = bad;
  std::size_t connection = 0;
  std::size_t first = 0, end = 0;  // bodies [first, end) after the header
  std::string detail;
};

class BodyIndex {
 public:
  explicit BodyIndex(fs::path log) : log_(std::move(log)) {}

  // Reads the lines added since the last call.
  void poll();
  Verdict match(const std::string& device_id, std::string_view file) const;

  std::size_t connections() const { return conns_.size(); }
  // Connections that began and have not ended (as far as the log was read).
  int open_connections() const;
  std::size_t bodies() const { return body_count_; }
  // Connections per device (recorders and preview viewers alike).
  std::map<std::string, int> connections_per_device() const;

 private:
  struct Body {
    std::uint32_t size;
    std::uint64_t digest;
  };
  struct Conn {
    std::string device;
    std::vector<Body> bodies;
    bool ended = false;
  };
  void line(const std::string& text);
  Verdict walk(std::size_t conn_id, const Conn& conn, std::size_t first, std::string_view file) const;

  fs::path log_;
  std::uintmax_t offset_ = 0;
  std::string partial_;
  std::unordered_map<std::size_t, Conn> conns_;
  // Per device: head digest of body i (i >= 1) -> (connection, i).
  std::unordered_map<std::string, std::unordered_multimap<std::uint64_t, std::pair<std::size_t, std::uint32_t>>> heads_;
  std::size_t body_count_ = 0;
};

}  // namespace vorlaine::soak

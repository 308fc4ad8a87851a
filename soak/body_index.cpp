/*
 * Follows a body log as it grows and indexes it. For each connection it records the device and
 * each body's size and digest; for each device it records the head digests of bodies after the
 * first. match() then decides whether a captured FLV file is a header chunk followed by a gapless
 * run of one connection's later bodies. It uses the head index to find where the run starts and
 * walk() to compare the bodies one by one.
 */
#include "body_index.h"

#include "sim/body_log.h"

#include <fstream>
#include <sstream>

namespace vorlaine::soak {

void BodyIndex::poll() {
  std::ifstream in(log_, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  // A file no larger than what was already read gives nothing new. partial_ holds an unfinished
  // last line until a later poll completes it.
  if (size <= offset_) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(size - offset_, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  chunk.resize(static_cast<std::size_t>(in.gcount()));
  offset_ += chunk.size();
  partial_ += chunk;
  std::size_t at = 0;
  for (;;) {
    auto nl = partial_.find('\n', at);
    if (nl == std::string::npos) break;
    line(partial_.substr(at, nl - at));
    at = nl + 1;
  }
  partial_.erase(0, at);
}

void BodyIndex::line(const std::string& text) {
  std::istringstream in(text);
  char kind = 0;
  std::size_t id = 0;
  in >> kind >> id;
  // Lines read as C (connection id and device), B (size, digest and head digest, both digests in
  // hex) and E (end). A B line for a connection that was never opened is ignored.
  if (kind == 'C') {
    std::string device;
    in >> device;
    conns_[id].device = device;
  } else if (kind == 'B') {
    std::size_t size = 0;
    std::string digest, head;
    in >> size >> digest >> head;
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    const auto index = static_cast<std::uint32_t>(c.bodies.size());
    c.bodies.push_back({static_cast<std::uint32_t>(size), std::stoull(digest, nullptr, 16)});
    // Body 0 is the header chunk, which every file begins with. match finds it by its full digest,
    // so only later bodies enter the head index.
    if (index >= 1) heads_[c.device].emplace(std::stoull(head, nullptr, 16), std::make_pair(id, index));
    ++body_count_;
  } else if (kind == 'E') {
    auto it = conns_.find(id);
    if (it != conns_.end()) it->second.ended = true;
  }
}

int BodyIndex::open_connections() const {
  int n = 0;
  for (const auto& [id, c] : conns_) n += c.ended ? 0 : 1;
  return n;
}

std::map<std::string, int> BodyIndex::connections_per_device() const {
  std::map<std::string, int> out;
  // Ended connections are counted too.
  for (const auto& [id, c] : conns_) ++out[c.device];
  return out;
}

Verdict BodyIndex::walk(std::size_t conn_id, const Conn& conn, std::size_t first, std::string_view file) const {
  Verdict v;
  v.connection = conn_id;
  v.first = first;
  // The file's first bytes are this connection's body 0, so the comparison starts right after
  // them.
  std::size_t pos = conn.bodies[0].size;
  std::size_t i = first;
  while (pos < file.size()) {
    if (i >= conn.bodies.size()) {
      v.kind = conn.ended ? Verdict::bad : Verdict::not_yet;
      v.end = i;
      v.detail = "bytes after body " + std::to_string(i) + " of connection " + std::to_string(conn_id) +
                 (conn.ended ? ", which sent no more" : " not logged yet");
      return v;
    }
    const Body& b = conn.bodies[i];
    // With a 400-byte header, a next body of 1000 bytes and a 1900-byte file, that body ends at
    // 1400. A following body of 800 bytes would need 2200, so the verdict is truncated, with 500
    // of 800 bytes.
    if (pos + b.size > file.size()) {
      // A cut-off last body: its bytes cannot be compared with a digest of the whole.
      v.kind = Verdict::truncated;
      v.end = i;
      v.detail = "last body " + std::to_string(i) + " cut off: " + std::to_string(file.size() - pos) + " of " +
                 std::to_string(b.size) + " bytes";
      return v;
    }
    if (sim::body_digest(file.substr(pos, b.size)) != b.digest) {
      v.kind = Verdict::bad;
      v.end = i;
      v.detail = "at byte " + std::to_string(pos) + " not body " + std::to_string(i) + " of connection " +
                 std::to_string(conn_id);
      return v;
    }
    pos += b.size;
    ++i;
  }
  v.kind = Verdict::ok;
  v.end = i;
  return v;
}

Verdict BodyIndex::match(const std::string& device_id, std::string_view file) const {
  Verdict none;
  none.kind = Verdict::bad;
  // The 13 bytes are the 9-byte FLV header plus the 4-byte size field that follows it.
  if (file.size() < 13 || !file.starts_with("FLV")) {
    none.detail = "does not begin with an FLV header";
    return none;
  }
  // Which connections could have sent this header chunk: those of the device whose body 0 it is.
  std::vector<std::pair<std::size_t, const Conn*>> headed;
  for (const auto& [id, c] : conns_) {
    if (c.device != device_id || c.bodies.empty()) continue;
    const auto& h = c.bodies[0];
    if (h.size <= file.size() && sim::body_digest(file.substr(0, h.size)) == h.digest) headed.emplace_back(id, &c);
  }
  if (headed.empty()) {
    none.kind = Verdict::not_yet;
    none.detail = "no connection of " + device_id + " sent this header chunk";
    return none;
  }
  // The header size comes from the first matching connection. Each candidate below checks its own
  // body 0 against the file again.
  const std::size_t header_size = headed.front().second->bodies[0].size;
  if (file.size() == header_size) {
    Verdict v;
    v.kind = Verdict::header_only;
    v.connection = headed.front().first;
    return v;
  }
  // Where the bodies after the header begin: by the digest of their first bytes.
  std::string_view rest = file.substr(header_size);
  const std::uint64_t head = sim::head_digest(rest);
  Verdict best = none;
  best.kind = Verdict::not_yet;
  best.detail = "the first body after the header is none that a connection of " + device_id + " sent";
  auto dev = heads_.find(device_id);
  if (dev != heads_.end()) {
    auto [lo, hi] = dev->second.equal_range(head);
    for (auto it = lo; it != hi; ++it) {
      const auto& [conn_id, index] = it->second;
      const Conn& c = conns_.at(conn_id);
      if (c.bodies[0].size != header_size) continue;
      if (sim::body_digest(file.substr(0, header_size)) != c.bodies[0].digest) continue;
      Verdict v = walk(conn_id, c, index, file);
      if (v.kind == Verdict::ok) return v;
      // Prefer the verdict that got furthest; a cut-off tail over a mismatch.
      auto rank = [](const Verdict& x) { return x.kind == Verdict::truncated ? 3 : x.kind == Verdict::not_yet ? 2 : 1; };
      // Ranks truncated above not yet logged, and not yet logged above a mismatch. Within one
      // rank, the run that matched more bodies wins.
      if (rank(v) > rank(best) || (rank(v) == rank(best) && v.end - v.first > best.end - best.first)) best = v;
    }
  }
  // Bodies shorter than the head length are not found by their head digest:
  // a file whose first body is such one is compared body by body.
  if (best.kind != Verdict::ok && best.kind != Verdict::truncated) {
    // Only connections whose header matched are tried here. Only an ok or truncated result ends
    // the search; otherwise the best verdict from the head index stands.
    for (const auto& [id, c] : headed) {
      for (std::size_t i = 1; i < c->bodies.size(); ++i) {
        if (c->bodies[i].size >= sim::kHeadBytes) continue;
        if (c->bodies[i].size > rest.size() || sim::body_digest(rest.substr(0, c->bodies[i].size)) != c->bodies[i].digest)
          continue;
        Verdict v = walk(id, *c, i, file);
        if (v.kind == Verdict::ok || v.kind == Verdict::truncated) return v;
      }
    }
  }
  // A whole segment shorter than the head length after its header.
  return best;
}

}  // namespace vorlaine::soak

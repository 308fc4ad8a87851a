// The relay tool's fan-out: one live stream handed to any number of HTTP
// clients, each through a queue of its own.
//
// Thread-safety:
//  - strip_ws_payload: no state; thread-safe.
//  - FanOut: every member may be called from any thread. Its lock guards the
//    header chunk and the client list and covers every append to a queue, so
//    a client added while a body is published either gets that body or the
//    header chunk that came with it, never half of the pair.
//  - A client takes chunks from its own ChunkQueue without the fan-out lock
//    (the queue allows one appending and one taking thread at a time).
#pragma once

#include "flv_proxy.h"  // Chunk, ChunkQueue

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlaine::relay {

// The media body of one binary live stream message (type byte 0x00 followed
// by at least one byte), or nullopt for every other message.
std::optional<std::string_view> strip_ws_payload(std::string_view message);

class FanOut {
 public:
  // A queue holding more chunks than this after an append is dropped.
  static constexpr std::size_t kMaxQueued = 200;

  explicit FanOut(std::size_t max_queued = kMaxQueued) : max_queued_(max_queued) {}

  // Registers `queue`; it first receives the header chunk when one is held.
  void add(const std::shared_ptr<ChunkQueue>& queue);
  // Unregisters `queue`; nothing happens when it is not (or no longer) registered.
  void remove(const std::shared_ptr<ChunkQueue>& queue);
  // Keeps the first body beginning with "FLV" as the header chunk and appends
  // `body` to every queue; a queue that then holds more than the limit is
  // dropped from the list (it keeps what it holds). The chunk is shared, not copied.
  void publish(Chunk body);

  Chunk header() const;         // null until captured
  std::size_t clients() const;  // queues currently fed

 private:
  const std::size_t max_queued_;
  mutable std::mutex lock_;
  Chunk header_;
  std::vector<std::shared_ptr<ChunkQueue>> queues_;
};

}  // namespace vorlaine::relay

/*
 * Hands each media body to every registered client queue under one lock and keeps the first FLV
 * body, so late clients start with it.
 */
#include "tools/relay_fanout.h"

#include <algorithm>

namespace vorlaine::relay {

std::optional<std::string_view> strip_ws_payload(std::string_view message) {
  // The first byte must be 0x00; a message of that byte alone has no body and is refused.
  if (message.empty() || message.front() != '\0') return std::nullopt;
  std::string_view body = message.substr(1);
  if (body.empty()) return std::nullopt;
  return body;
}

void FanOut::add(const std::shared_ptr<ChunkQueue>& queue) {
  std::lock_guard lock(lock_);
  queues_.push_back(queue);
  if (header_) queue->push(header_);
}

void FanOut::remove(const std::shared_ptr<ChunkQueue>& queue) {
  std::lock_guard lock(lock_);
  std::erase(queues_, queue);
}

void FanOut::publish(Chunk body) {
  std::lock_guard lock(lock_);
  if (!header_ && body->starts_with("FLV")) header_ = body;
  std::erase_if(queues_, [&](const std::shared_ptr<ChunkQueue>& queue) {
    queue->push(body);
    // The body is appended before the size test, so a dropped queue still gets it.
    return queue->size() > max_queued_;
  });
}

Chunk FanOut::header() const {
  std::lock_guard lock(lock_);
  return header_;
}

std::size_t FanOut::clients() const {
  std::lock_guard lock(lock_);
  return queues_.size();
}

}  // namespace vorlaine::relay

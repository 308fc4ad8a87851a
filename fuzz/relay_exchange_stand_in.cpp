// HttpExchange and ChunkQueue for the relay handler without sockets or
// threads: an answer is recorded, and a client's queue holds what was
// published to it and never waits.
#include "relay_exchange_stand_in.h"

#include "flv_proxy.h"
#include "tools/relay_http.h"

namespace fuzz {
RelayAnswer& relay_answer() {
  static RelayAnswer answer;
  return answer;
}
}  // namespace fuzz

namespace vorlaine {

void ChunkQueue::push(Chunk chunk) {
  std::lock_guard lock(mutex_);
  chunks_.push_back(std::move(chunk));
}

std::optional<Chunk> ChunkQueue::pop(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (chunks_.empty()) return std::nullopt;
  Chunk chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

std::size_t ChunkQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

}  // namespace vorlaine

namespace vorlaine::relay {

HttpExchange::HttpExchange(boost::asio::io_context& ioc, boost::asio::ip::tcp::socket& socket, std::string client,
                           std::string method, std::string target, std::string request_line,
                           std::chrono::milliseconds write_limit)
    : ioc_(ioc),
      socket_(socket),
      client_(std::move(client)),
      method_(std::move(method)),
      target_(std::move(target)),
      request_line_(std::move(request_line)),
      write_limit_(write_limit) {}

bool HttpExchange::begin(int status, const Headers&) {
  fuzz::relay_answer().status = status;
  ++fuzz::relay_answer().begins;
  return true;
}

bool HttpExchange::write(std::string_view bytes) {
  fuzz::relay_answer().body.append(bytes);
  return true;
}

}  // namespace vorlaine::relay

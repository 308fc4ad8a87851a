// Live stream connections and their fan-out.
//
// A StreamProxy owns one WebSocket connection to a camera's live relay: it
// sends the hello, receives messages on a thread of its own ("wss-flv"),
// keeps the stream's header chunk and appends every media body to the
// subscriber queues. ProxyHub keeps one proxy per device id for live preview.
//
// Thread-safety:
//  - StreamProxy: every public member may be called from any thread. The
//    proxy lock guards the subscriber list, the header capture and the
//    appends; header(), alive(), last_error(), frames() and media_frames()
//    are safe to read at any time without it. stop() takes no proxy lock.
//    Lock order: proxy lock, then the start lock, then the field lock.
//  - ChunkQueue: one appending thread and one taking thread at a time, each
//    without the proxy lock (the queue has a small lock of its own).
//  - ProxyHub: thread-safe; its lock is never taken while a proxy lock is held.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlaine {

namespace net {
class WsClient;
}

// One media body as received; shared by all queues and never changed.
using Chunk = std::shared_ptr<const std::string>;

class ChunkQueue {
 public:
  void push(Chunk chunk);
  // The first chunk, waiting up to `wait` for one; nullopt when none came.
  std::optional<Chunk> pop(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> chunks_;
};

// Everything a live connection needs besides its address.
struct LiveSettings {
  std::shared_ptr<boost::asio::ssl::context> tls;  // verifies wss relays
  std::string origin;                              // the account gateway's base address
  std::chrono::milliseconds open_limit{20000};     // each step up to the hello
  std::chrono::milliseconds receive_limit{30000};  // how often the thread looks at the stop flag
  std::chrono::milliseconds header_wait{20000};    // how long subscribe() waits for the header
  std::size_t max_queued = 800;                    // a queue holding more is dropped
};

// The live URL split into the address to open and the hello (its query text).
std::pair<std::string, std::string> split_play_url(const std::string& play_url);

// The browser-like headers of the opening handshake.
std::vector<std::pair<std::string, std::string>> ws_headers(const std::string& origin);

class StreamProxy : public std::enable_shared_from_this<StreamProxy> {
 public:
  static std::shared_ptr<StreamProxy> create(std::string play_url, LiveSettings settings);

  const std::string play_url;
  const std::string ws_base;
  const std::string hello;

  // Starts the connection thread unless it is running. An ended proxy
  // reconnects with the same address and hello; registered queues stay.
  void start();
  // Asks the connection to end; returns at once.
  void stop();

  // Registers a new queue, starts the proxy and waits (at most header_wait)
  // for the header chunk or an error. The queue is registered before the
  // wait, so it receives the header chunk first and then every later body;
  // on a proxy whose header was captured before, the queue gets that header
  // chunk first and then the bodies received after its registration. On an
  // ended proxy it restarts the connection before registering, so the queue
  // begins with the new connection's header chunk, never the old one.
  std::shared_ptr<ChunkQueue> subscribe();
  void unsubscribe(const std::shared_ptr<ChunkQueue>& queue);

  Chunk header() const;  // null when not captured yet
  bool alive() const { return alive_; }
  // True while the connection thread runs (connecting, open, or ending).
  bool running() const { return running_; }
  std::string last_error() const;
  long long frames() const { return frames_; }
  long long media_frames() const { return media_frames_; }

 private:
  StreamProxy(std::string play_url, LiveSettings settings);
  void run();
  void deliver(Chunk body);
  void set_error(std::string text);

  LiveSettings settings_;
  mutable std::mutex lock_;                              // subscriber list, header capture, appends
  std::vector<std::shared_ptr<ChunkQueue>> subscribers_;
  mutable std::mutex fields_;                            // leaf lock: header, last_error, client
  Chunk header_;
  std::string last_error_;
  std::shared_ptr<net::WsClient> client_;  // the connection of the running run(), for stop()
  std::atomic<bool> alive_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<long long> frames_{0};
  std::atomic<long long> media_frames_{0};
  std::mutex start_mutex_;
};

class ProxyHub {
 public:
  explicit ProxyHub(LiveSettings settings) : settings_(std::move(settings)) {}

  // The preview proxy for `key`: reused while its connection runs, unless it
  // is not alive and has had no media (still connecting, or failed); a proxy
  // that is not running (never started, or its connection ended) is replaced
  // too, since starting it again would send its old hello, whose request time
  // and token go stale. A replaced proxy is stopped; the new one is for
  // `play_url` and is not started here.
  std::shared_ptr<StreamProxy> get(const std::string& key, const std::string& play_url);
  // Stops and forgets every preview proxy.
  void clear();

 private:
  LiveSettings settings_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<StreamProxy>> proxies_;
};

}  // namespace vorlaine

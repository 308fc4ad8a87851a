/*
 * Runs the live WebSocket connections and fans out their media. start() launches a detached thread
 * running run(), which opens the relay, sends the hello and hands every media body to deliver().
 * deliver() captures the first FLV header chunk and appends each body to every subscriber's
 * ChunkQueue under the proxy lock. subscribe() registers a queue and then waits for the header;
 * stop() only sets a flag and closes the client. ProxyHub hands out one proxy per key and replaces
 * those that ended or never produced media.
 */
#include "flv_proxy.h"

#include "base/log.h"
#include "net/errors.h"
#include "net/ws_client.h"

#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vorlaine {

namespace {
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";

void name_this_thread(const char* name) {
#ifndef _WIN32
  pthread_setname_np(pthread_self(), name);
#endif
}
}  // namespace

void ChunkQueue::push(Chunk chunk) {
  {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
  }
  ready_.notify_one();
}

std::optional<Chunk> ChunkQueue::pop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A zero wait returns at once. The predicate absorbs spurious wake-ups, so nullopt means the
  // wait ran out with nothing queued.
  if (chunks_.empty() && wait.count() > 0) ready_.wait_for(lock, wait, [this] { return !chunks_.empty(); });
  if (chunks_.empty()) return std::nullopt;
  Chunk c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

std::size_t ChunkQueue::size() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}

std::pair<std::string, std::string> split_play_url(const std::string& play_url) {
  std::string base = play_url.substr(0, play_url.find('#'));
  std::string hello;
  auto q = base.find('?');
  if (q != std::string::npos) {
    hello = base.substr(q + 1);
    base.resize(q);
  }
  return {base, hello};
}

std::vector<std::pair<std::string, std::string>> ws_headers(const std::string& origin) {
  return {{"Origin", origin}, {"User-Agent", kUserAgent}};
}

std::shared_ptr<StreamProxy> StreamProxy::create(std::string play_url, LiveSettings settings) {
  return std::shared_ptr<StreamProxy>(new StreamProxy(std::move(play_url), std::move(settings)));
}

// ws_base and hello are declared after play_url, so they are initialised from the member that
// already holds the moved URL. "h/p?a=1#x" gives ws_base "h/p" and hello "a=1".
StreamProxy::StreamProxy(std::string url, LiveSettings settings)
    : play_url(std::move(url)),
      ws_base(split_play_url(play_url).first),
      hello(split_play_url(play_url).second),
      settings_(std::move(settings)) {}

Chunk StreamProxy::header() const {
  std::lock_guard lock(fields_);
  return header_;
}

std::string StreamProxy::last_error() const {
  std::lock_guard lock(fields_);
  return last_error_;
}

void StreamProxy::set_error(std::string text) {
  std::lock_guard lock(fields_);
  last_error_ = std::move(text);
}

// start_mutex_ lets only one caller see running_ as false and launch a thread. The previous
// connection's header and error are cleared before the new thread exists. The thread holds a
// shared_ptr, so the proxy lives until run() returns.
void StreamProxy::start() {
  std::lock_guard guard(start_mutex_);
  if (running_) return;
  stopping_ = false;
  {
    std::lock_guard lock(fields_);
    header_.reset();
    last_error_.clear();
  }
  frames_ = 0;
  media_frames_ = 0;
  running_ = true;
  std::thread([self = shared_from_this()] {
    name_this_thread("wss-flv");
    self->run();
  }).detach();
}

// If run() has not published its client yet, nothing is closed here. run() checks stopping_ right
// after publishing the client, so the request is not lost.
void StreamProxy::stop() {
  stopping_ = true;
  std::shared_ptr<net::WsClient> client;
  {
    std::lock_guard lock(fields_);
    client = client_;
  }
  if (client) client->close();
  alive_ = false;
}

std::shared_ptr<ChunkQueue> StreamProxy::subscribe() {
  auto queue = std::make_shared<ChunkQueue>();
  {
    // start() first: restarting an ended connection forgets its header chunk,
    // which must not reach the new queue. Under the proxy lock the new
    // connection cannot deliver before the queue is registered.
    std::lock_guard lock(lock_);
    start();
    if (auto h = header()) queue->push(h);
    subscribers_.push_back(queue);
  }
  const auto tick = std::chrono::milliseconds(100);
  // Polls every 100 ms, which is 200 polls at the default 20000 ms. The queue is returned whether
  // or not the header came.
  for (auto waited = std::chrono::milliseconds(0); waited < settings_.header_wait; waited += tick) {
    if (header() || !last_error().empty()) break;
    std::this_thread::sleep_for(tick);
  }
  return queue;
}

void StreamProxy::unsubscribe(const std::shared_ptr<ChunkQueue>& queue) {
  std::lock_guard lock(lock_);
  std::erase(subscribers_, queue);
}

// Runs under the proxy lock, so every queue sees the bodies in the same order, and no queue can
// register between header capture and append. A queue that grows past max_queued after the push is
// dropped from the list but keeps its chunks.
void StreamProxy::deliver(Chunk body) {
  std::lock_guard lock(lock_);
  {
    std::lock_guard fields(fields_);
    if (!header_ && body->compare(0, 3, "FLV") == 0) {
      header_ = body;
      log_line("upstream", "FLV header ok");
    }
  }
  std::erase_if(subscribers_, [&](const std::shared_ptr<ChunkQueue>& q) {
    q->push(body);
    return q->size() > settings_.max_queued;  // a lagging reader keeps what it has and gets no more
  });
}

void StreamProxy::run() {
  auto client = net::WsClient::create(settings_.tls);
  {
    std::lock_guard lock(fields_);
    client_ = client;
  }
  // Covers a stop() that ran before client_ was set and so found nothing to close.
  if (stopping_) client->close();
  bool opened = false;
  try {
    client->open(ws_base, ws_headers(settings_.origin), settings_.open_limit);
    alive_ = true;
    set_error("");
    if (!hello.empty()) {
      client->send_text(hello, settings_.open_limit);
      log_line("upstream", "hello " + std::to_string(hello.size()) + "B -> " + ws_base);
    }
    opened = true;
  } catch (const std::exception& e) {
    set_error(e.what());
    log_line("upstream", std::string("error: ") + e.what());
  }
  if (opened) {
    while (!stopping_) {
      std::optional<net::WsClient::Message> message;
      try {
        message = client->receive(settings_.receive_limit);
      } catch (const net::WsClosed& e) {
        if (!stopping_) set_error(std::string("连接关闭: ") + e.what());
        break;
      } catch (const std::exception& e) {
        if (!stopping_) set_error(e.what());
        break;
      }
      if (!message || message->text || message->data.empty()) continue;
      ++frames_;
      // frames_ counts every non-empty binary message. Only those whose first byte is 0x00 and
      // that carry more than that byte are media, and the body passed on drops the first byte.
      if (static_cast<unsigned char>(message->data[0]) != 0x00 || message->data.size() == 1) continue;
      ++media_frames_;
      deliver(std::make_shared<const std::string>(message->data, 1));
    }
  }
  alive_ = false;
  if (media_frames_ == 0 && last_error().empty()) set_error("连接结束且无媒体帧");
  log_line("upstream", "closed frames= " + std::to_string(frames_) + " media= " + std::to_string(media_frames_) +
                           " err= " + last_error());
  client->close();
  {
    std::lock_guard lock(fields_);
    client_.reset();
  }
  // Cleared last, so running() turns false only after the final error is set and the client is
  // released.
  running_ = false;
}

std::shared_ptr<StreamProxy> ProxyHub::get(const std::string& key, const std::string& play_url) {
  std::lock_guard lock(mutex_);
  auto& proxy = proxies_[key];
  // Replaces the proxy when it is missing, not running, or neither alive nor ever delivering
  // media. The old proxy is stopped, which returns at once.
  if (!proxy || !proxy->running() || (!proxy->alive() && proxy->media_frames() == 0)) {
    if (proxy) proxy->stop();
    proxy = StreamProxy::create(play_url, settings_);
  }
  return proxy;
}

void ProxyHub::clear() {
  std::lock_guard lock(mutex_);
  for (auto& [key, proxy] : proxies_) proxy->stop();
  proxies_.clear();
}

}  // namespace vorlaine

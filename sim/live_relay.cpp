/*
 * Serves the simulated live relay on top of HttpsServer. handle() checks the opening handshake on
 * a connection thread and returns a reply whose take_over runs serve() on the same socket. serve()
 * accepts the WebSocket, reads and checks the hello, takes the queued faults into a
 * ConnectionPlan, and then streams CameraStream messages with real-time pacing until a fault, an
 * error or stop() ends it. Every change to the connection records, violations or faults happens
 * under mutex_ and is followed by changed_.notify_all(), which wait_until() relies on. stop()
 * shuts down the tracked sockets so blocked reads and writes in serve() return.
 */
#include "sim/live_relay.h"

#include "base/log.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace vorlaine::sim {

namespace websocket = boost::beast::websocket;

const char* const kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

namespace {

constexpr const char* kLivePath = "/h5player/live";
constexpr long long kNever = std::numeric_limits<long long>::max();

// Lowercases the header value and does a substring match, so "WebSocket" or "keep-alive, Upgrade,
// websocket" both pass; token must already be lowercase.
bool has_token(std::string value, std::string_view token) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value.find(token) != std::string::npos;
}

std::string query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
}

// Waits until the TLS connection has bytes to read (or ends); false on time-out.
bool readable_within(TlsSocket& socket, std::chrono::milliseconds limit) {
  // Bytes that OpenSSL has already decrypted sit in its buffer and do not show up on the
  // descriptor, so poll() alone could miss a hello that is already received.
  if (SSL_pending(socket.native_handle()) > 0) return true;
  pollfd p{socket.lowest_layer().native_handle(), POLLIN, 0};
  // A hang-up also makes poll() return a positive count, so a closed peer returns true here and
  // the following read then fails.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// The counts of the faults that hit one connection.
struct ConnectionPlan {
  StreamShape shape;
  bool refuse = false;
  long long drop_after = kNever;
  long long close_after = kNever;
  long long silent_after = kNever;
  long long burst = 0;
};

// When several faults of one kind hit a connection, drop, close and silent keep the earliest
// count, burst keeps the largest, and second_header keeps the last one listed.
ConnectionPlan plan_for(const std::vector<LiveFault>& faults, int noise_every) {
  ConnectionPlan plan;
  plan.shape.noise_every = noise_every;
  for (const auto& f : faults) {
    switch (f.kind) {
      case LiveFaultKind::refuse: plan.refuse = true; break;
      case LiveFaultKind::drop: plan.drop_after = std::min(plan.drop_after, f.after); break;
      case LiveFaultKind::close: plan.close_after = std::min(plan.close_after, f.after); break;
      case LiveFaultKind::silent: plan.silent_after = std::min(plan.silent_after, f.after); break;
      case LiveFaultKind::no_header: plan.shape.file_start = false; break;
      case LiveFaultKind::second_header: plan.shape.second_start_after = f.after; break;
      case LiveFaultKind::burst: plan.burst = std::max(plan.burst, f.after); break;
    }
  }
  return plan;
}

}  // namespace

LiveRelay::LiveRelay(LiveRelayOptions options) : options_(std::move(options)) {
  // Encode the test clip now, so the first connection does not wait for ffmpeg.
  CameraStream warm_up(options_.camera, StreamShape{}, options_.media_cache);
  if (options_.own_server) {
    server_ = std::make_unique<HttpsServer>(options_.host, options_.port, options_.cert_file, options_.key_file,
                                            [this](const SimRequest& r) { return handle(r); });
  }
}

LiveRelay::~LiveRelay() { stop(); }

unsigned short LiveRelay::port() const { return server_ ? server_->port() : 0; }

std::string LiveRelay::base_url() const { return "https://" + options_.host + ":" + std::to_string(port()); }

void LiveRelay::stop() {
  {
    std::lock_guard lock(mutex_);
    // A second call does nothing. Shutting the descriptors down, without closing them, makes
    // blocked reads and writes in serve() fail, and the server closes the sockets afterwards.
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // changed_ releases wait_until() callers, which then return false; stop_cv_ wakes pacing waits
  // in pause_until().
  stop_cv_.notify_all();
  if (server_) server_->stop();
}

SimReply LiveRelay::handle(const SimRequest& request) {
  // The record is opened before any check, so refused handshakes are listed in connections() with
  // their outcome as well.
  const std::size_t id = open_record(request);
  auto refuse = [&](int status, const std::string& rule, const std::string& detail) {
    if (!rule.empty()) violation(rule, detail);
    finish(id, "refused " + std::to_string(status));
    return SimReply{status, {{"Content-Type", "text/plain"}}, detail.empty() ? "refused\n" : detail + "\n"};
  };
  if (request.path != kLivePath) return refuse(404, "path", "no live stream at " + request.path);
  if (request.method != "GET" || !has_token(request.header("Upgrade"), "websocket"))
    return refuse(400, "not-websocket", "the live address takes only WebSocket connections");

  const bool query_in_url = !request.query.empty();
  if (query_in_url && !options_.allow_query_in_url)
    return refuse(403, "query-in-url", "the live address was opened with its query; it belongs in the hello");
  // A client that carries the query in the address is exempt from the Origin and User-Agent
  // checks.
  if (!query_in_url) {
    if (!options_.origin.empty() && request.header("Origin") != options_.origin)
      return refuse(403, "origin", "Origin is \"" + request.header("Origin") + "\", not \"" + options_.origin + "\"");
    if (!options_.user_agent.empty() && request.header("User-Agent") != options_.user_agent)
      return refuse(403, "user-agent", "User-Agent is \"" + request.header("User-Agent") + "\"");
  }
  // With refusals_only, at most one refusal fault for any device comes back, so the loop returns
  // on its first hit.
  for (const auto& f : take_faults("", true)) {
    if (f.kind != LiveFaultKind::refuse) continue;
    {
      std::lock_guard lock(mutex_);
      connections_[id].faults.push_back(f.kind);
    }
    return refuse(f.status, "", "");
  }
  SimReply reply;
  // serve() runs after the server has sent nothing of its own, on the same connection thread, so
  // the handshake request is answered by the WebSocket accept.
  reply.take_over = [this, id](TlsSocket& socket, const BeastRequest& req) { serve(socket, req, id); };
  return reply;
}

void LiveRelay::serve(TlsSocket& socket, const BeastRequest& request, std::size_t id) {
  const int fd = socket.lowest_layer().native_handle();
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_;
    if (!stopped) {
      open_fds_.insert(fd);
      connection_fds_[id] = fd;
    }
  }
  // A connection that starts after stop() is not tracked and so cannot be shut down; it ends here
  // instead.
  if (stopped) return finish(id, "relay stopped");
  // The descriptor leaves the set before the server closes it (and the number is reused).
  struct Untrack {
    LiveRelay& relay;
    int fd;
    std::size_t id;
    ~Untrack() {
      std::lock_guard lock(relay.mutex_);
      relay.open_fds_.erase(fd);
      relay.connection_fds_.erase(id);
    }
  } untrack{*this, fd, id};
  websocket::stream<TlsSocket&> ws(socket);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(boost::beast::http::field::server, "vorlaine-sim-live"); }));
  boost::system::error_code ec;
  ws.accept(request, ec);
  if (ec) return finish(id, "handshake failed: " + ec.message());

  // The hello: the address's query when the client put it there, else its first message.
  std::string hello = query_of(std::string_view(request.target().data(), request.target().size()));
  if (hello.empty()) {
    if (!readable_within(socket, options_.hello_wait)) {
      violation("hello-missing", "no hello within the wait");
      ws.close(websocket::close_reason(websocket::close_code::policy_error, "no hello"), ec);
      return finish(id, "hello refused: hello-missing");
    }
    boost::beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) return finish(id, "client gone");
    hello = boost::beast::buffers_to_string(buffer.data());
    // A binary hello is recorded as a violation but is still checked like a text one.
    if (!ws.got_text()) violation("hello-kind", "the hello came as a binary message");
  }

  HelloRules rules;
  {
    std::lock_guard lock(mutex_);
    // The rules are copied under the lock because expect_relay_server() may change them at any
    // time; the check and its callbacks then run without the lock held.
    rules = options_.hello;
    connections_[id].hello = hello;
  }
  HelloCheck check = check_hello(hello, rules);
  {
    std::lock_guard lock(mutex_);
    connections_[id].device_id = check.device_id;
  }
  for (const auto& [rule, detail] : check.violations) violation(rule, detail);

  // Picks the faults aimed at this device plus the any-device faults other than refusals, which
  // were already handled at the handshake.
  auto faults = take_faults(check.device_id, false);
  ConnectionPlan plan = plan_for(faults, options_.noise_every);
  {
    std::lock_guard lock(mutex_);
    for (const auto& f : faults) connections_[id].faults.push_back(f.kind);
  }
  // A pre-connect hello with broken rules is still accepted; its violations stay recorded.
  if (!check.ok() && !check.pre_connect) {
    ws.close(websocket::close_reason(websocket::close_code::policy_error, "hello refused"), ec);
    return finish(id, "hello refused: " + check.violations.front().first);
  }
  if (plan.refuse) {
    ws.close(websocket::close_reason(websocket::close_code::policy_error, "refused"), ec);
    return finish(id, "refused after hello");
  }
  // A pre-connecting player is accepted and gets no stream, like the vendor's relay does.
  if (check.pre_connect) plan.silent_after = 0;

  std::unique_ptr<CameraStream> stream;
  try {
    stream = std::make_unique<CameraStream>(camera_for(check.device_id), plan.shape, options_.media_cache);
  } catch (const std::exception& e) {
    log_line("sim", std::string("live relay has no media: ") + e.what());
    ws.close(websocket::close_reason(websocket::close_code::internal_error, "no media"), ec);
    return finish(id, "no media");
  }

  if (options_.body_log) options_.body_log->begin(id, check.device_id);

  long long sent = 0;
  long long media_sent = 0;
  double speed = -1;
  auto base = std::chrono::steady_clock::now();
  for (;;) {
    // When several counts are equal, silent is checked before drop and drop before close. Only
    // media messages count toward these limits, not noise messages.
    if (media_sent >= plan.silent_after) {
      // Send nothing more; a read ends when the client leaves or the relay stops.
      boost::beast::flat_buffer sink;
      // The sink is emptied after each read so that a client that keeps sending does not make it
      // grow.
      while (!ec) {
        ws.read(sink, ec);
        sink.consume(sink.size());
      }
      return finish(id, "silent");
    }
    if (media_sent >= plan.drop_after) {
      ::shutdown(fd, SHUT_RDWR);
      return finish(id, "dropped");
    }
    if (media_sent >= plan.close_after) {
      ws.close(websocket::close_code::normal, ec);
      return finish(id, "closed");
    }
    RelayMessage message = stream->next();

    // Pacing: message due times against the clock, from the end of the burst on.
    double now_speed;
    {
      std::lock_guard lock(mutex_);
      now_speed = options_.speed;
    }
    // During the burst the base moves with each message, so nothing waits. When sent equals burst,
    // or the speed has changed, the base is moved back by this message's due time so that it goes
    // out at once. For example, with due_ms 2000 at speed 2, due is 1,000,000 µs and the base
    // becomes now minus one second. The initial speed of -1 forces this on the first paced
    // message. A speed of 0 or less disables pacing.
    if (sent < plan.burst) {
      base = std::chrono::steady_clock::now();
    } else if (now_speed > 0) {
      auto due = std::chrono::microseconds(static_cast<long long>(message.due_ms * 1000 / now_speed));
      if (now_speed != speed || sent == plan.burst) base = std::chrono::steady_clock::now() - due;
      if (!pause_until(base + due)) return finish(id, "relay stopped");
    }
    speed = now_speed;

    std::shared_ptr<const std::string> body;
    if (message.kind == RelayMessage::Kind::media) {
      body = std::make_shared<const std::string>(std::move(message.payload));
      // A media message is one binary frame: a 0x00 type byte followed by the payload, written
      // from two buffers with no copy.
      static const char kMediaType = 0;
      ws.binary(true);
      std::array<boost::asio::const_buffer, 2> parts{boost::asio::buffer(&kMediaType, 1), boost::asio::buffer(*body)};
      ws.write(parts, ec);
    } else {
      ws.binary(message.binary());
      ws.write(boost::asio::buffer(message.wire()), ec);
    }
    if (ec) {
      // The cause is read from state that stop() and cut() set before shutting the socket down, so
      // a write they broke is reported as theirs.
      bool stopped = false, was_cut = false;
      {
        std::lock_guard lock(mutex_);
        stopped = stopping_;
        was_cut = cut_.count(id) > 0;
      }
      return finish(id, stopped ? "relay stopped" : was_cut ? "cut" : "client gone");
    }
    ++sent;
    // A body is logged and listed only after its write succeeded.
    if (body && options_.body_log) options_.body_log->body(id, *body);
    {
      std::lock_guard lock(mutex_);
      RelayConnection& record = connections_[id];
      ++record.messages;
      if (body) {
        ++record.media_messages;
        // The body is held through a shared_ptr, so copies returned by connections() share the
        // bytes instead of duplicating them.
        if (options_.keep_bodies) record.bodies.push_back(std::move(body));
      }
    }
    changed_.notify_all();
    if (message.kind == RelayMessage::Kind::media) ++media_sent;
  }
}

std::size_t LiveRelay::open_record(const SimRequest& request) {
  std::lock_guard lock(mutex_);
  RelayConnection record;
  // The id is the record's index. Records are never removed, so connections_[id] stays valid for
  // the relay's lifetime.
  record.id = connections_.size();
  record.target = request.path;  // never the query: it carries the token
  record.origin = request.header("Origin");
  connections_.push_back(std::move(record));
  changed_.notify_all();
  return connections_.back().id;
}

void LiveRelay::finish(std::size_t id, const std::string& outcome) {
  // Into the body log first: whoever sees the connection ended finds its end there too.
  if (options_.body_log) options_.body_log->end(id, outcome);
  std::string line;
  {
    std::lock_guard lock(mutex_);
    RelayConnection& record = connections_[id];
    record.ended = true;
    record.outcome = outcome;
    line = "live relay connection " + std::to_string(id) + " (" + record.device_id + ") " + outcome +
           ", media messages " + std::to_string(record.media_messages);
  }
  changed_.notify_all();
  log_line("sim", line);
}

void LiveRelay::violation(const std::string& rule, const std::string& detail) {
  // Only the rule goes into the log line; the detail is kept in the list and passed to
  // on_violation.
  log_line("sim", std::string("violation on ") + kLivePath + ": " + rule);
  {
    std::lock_guard lock(mutex_);
    Json entry = Json::object();
    entry["path"] = kLivePath;
    entry["rule"] = rule;
    entry["detail"] = detail;
    violations_.push_back(std::move(entry));
  }
  changed_.notify_all();
  // The callback runs outside the lock, so it may call back into the relay.
  if (options_.on_violation) options_.on_violation(rule, detail);
}

std::vector<LiveFault> LiveRelay::take_faults(const std::string& device_id, bool refusals_only) {
  std::lock_guard lock(mutex_);
  std::vector<LiveFault> hits;
  for (auto it = faults_.begin(); it != faults_.end();) {
    const bool refusal = it->kind == LiveFaultKind::refuse;
    // A refusal of any device is decided at the handshake, before the device is known.
    const bool applies = refusals_only ? refusal && it->device_id.empty()
                                       : (it->device_id.empty() ? !refusal : it->device_id == device_id);
    if (!applies) {
      ++it;
      continue;
    }
    hits.push_back(*it);
    // Only a positive count is decremented, and the fault is erased when it reaches 0. A count of
    // -1, or of 0, is never decremented, so that fault stays queued until clear_faults().
    if (it->connections > 0 && --it->connections == 0) it = faults_.erase(it);
    else ++it;
    if (refusals_only) break;
  }
  return hits;
}

CameraProfile LiveRelay::camera_for(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = options_.cameras.find(device_id);
  // A device without a profile of its own gets the default camera; the profile is returned by
  // value, so later set_camera() calls do not affect a running stream.
  return it == options_.cameras.end() ? options_.camera : it->second;
}

bool LiveRelay::pause_until(std::chrono::steady_clock::time_point when) {
  std::unique_lock lock(mutex_);
  // The wait returns the predicate's value, so this is false when stop() came first and true when
  // the due time passed.
  return !stop_cv_.wait_until(lock, when, [this] { return stopping_; });
}

void LiveRelay::add_fault(LiveFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

int LiveRelay::cut(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Only connections in serve() have a descriptor here. A record already marked ended is skipped,
  // so the count covers only running streams.
  for (const auto& [id, fd] : connection_fds_) {
    if (connections_[id].device_id != device_id || connections_[id].ended) continue;
    // The mark lets a write that fails in serve() report "cut" instead of "client gone".
    cut_.insert(id);
    ::shutdown(fd, SHUT_RDWR);
    ++n;
  }
  return n;
}

void LiveRelay::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void LiveRelay::set_camera(const std::string& device_id, CameraProfile profile) {
  std::lock_guard lock(mutex_);
  options_.cameras[device_id] = std::move(profile);
}

void LiveRelay::set_speed(double speed) {
  std::lock_guard lock(mutex_);
  options_.speed = speed;
}

void LiveRelay::expect_relay_server(std::string relay_server) {
  std::lock_guard lock(mutex_);
  options_.hello.relay_server = std::move(relay_server);
}

std::vector<RelayConnection> LiveRelay::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

RelayConnection LiveRelay::connection(std::size_t id) const {
  std::lock_guard lock(mutex_);
  return connections_.at(id);
}

bool LiveRelay::wait_until(const std::function<bool(const std::vector<RelayConnection>&)>& ready,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate also ends the wait on stop, and the trailing test turns that case into false.
  return changed_.wait_for(lock, limit, [&] { return stopping_ || ready(connections_); }) && !stopping_;
}

Json LiveRelay::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

void LiveRelay::clear_violations() {
  std::lock_guard lock(mutex_);
  violations_ = Json::array();
}

}  // namespace vorlaine::sim

// StreamProxy and ProxyHub against the simulated live relay over real WSS:
// message kinds and counters, header capture, what each subscriber queue
// receives (compared byte for byte with the bodies the relay sent), the
// 800-chunk limit, hub replacement and clearing, stops, closures, refusals,
// restarts and the "[upstream]" log lines.
#include "flv_proxy.h"
#include "sim/camera_stream.h"
#include "support/live_harness.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using sim::LiveFault;
using sim::LiveFaultKind;
using testing::becomes_true;
using testing::LiveHarness;
using testing::StdoutCapture;

// Runs StreamProxy and ProxyHub against the simulated live relay over real WSS connections. Each
// test starts a fresh LiveHarness through start_relay and adds relay faults to shape one
// connection. It then subscribes queues and waits for the proxy to stop running and for the relay
// to mark the connection ended. Finally it compares the chunks the queues got with the bodies the
// relay recorded, using the take, drain and same_bodies helpers. Log assertions read the
// "[upstream]" lines that a StdoutCapture collected during the test.
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";

// Takes `count` chunks, each waited for up to 20 s; fewer when one does not come.
std::vector<Chunk> take(ChunkQueue& queue, std::size_t count) {
  std::vector<Chunk> out;
  while (out.size() < count) {
    auto chunk = queue.pop(20s);
    if (!chunk) break;
    out.push_back(*chunk);
  }
  return out;
}

// Everything the queue holds now.
std::vector<Chunk> drain(ChunkQueue& queue) {
  std::vector<Chunk> out;
  while (auto chunk = queue.pop()) out.push_back(*chunk);
  return out;
}

// Chunks equal, byte for byte, to bodies[from...] (as many as there are chunks).
::testing::AssertionResult same_bodies(const std::vector<Chunk>& chunks,
                                       const std::vector<std::shared_ptr<const std::string>>& bodies,
                                       std::size_t from = 0) {
  // Checks the range first, so a proxy that delivered more chunks than the relay sent fails with a
  // message instead of reading past the end.
  if (from + chunks.size() > bodies.size())
    return ::testing::AssertionFailure() << chunks.size() << " chunks from body " << from << ", but the relay sent "
                                         << bodies.size() << " bodies";
  for (std::size_t i = 0; i < chunks.size(); ++i)
    if (*chunks[i] != *bodies[from + i])
      return ::testing::AssertionFailure() << "chunk " << i << " differs from body " << from + i;
  return ::testing::AssertionSuccess();
}

// Polls until the proxy's worker no longer runs; false if that does not happen within
// becomes_true's wait.
bool ended(const StreamProxy& proxy) { return becomes_true([&] { return !proxy.running(); }); }

class StreamProxyTest : public ::testing::Test {
 protected:
  // harness_ stays null until this is called, so every test must call start_relay before relay,
  // proxy_for or log_file.
  void start_relay(const std::function<void(sim::LiveRelayOptions&)>& adjust = {}) {
    harness_ = std::make_unique<LiveHarness>(adjust);
  }
  sim::LiveRelay& relay() { return harness_->relay(); }
  std::shared_ptr<StreamProxy> proxy_for(const std::string& device_id) {
    return StreamProxy::create(harness_->live_url(device_id), harness_->live_settings());
  }
  std::filesystem::path log_file(const std::string& name) const { return harness_->dir() / name; }

  std::unique_ptr<LiveHarness> harness_;
};

TEST_F(StreamProxyTest, CountersFollowTheMessageKindsAndAnEarlyQueueGetsEveryBody) {
  start_relay([](sim::LiveRelayOptions& o) {
    o.speed = 0;
    o.noise_every = 1;  // text, empty, lone 0x00, 0x04 and 0x02 messages between all camera steps
  });
  // Ends the connection once 40 media messages have gone out, which sent.media_messages confirms
  // below.
  relay().add_fault(LiveFault{LiveFaultKind::close, "", 1, 40});
  auto proxy = proxy_for(kLiving);
  auto queue = proxy->subscribe();
  ASSERT_TRUE(ended(*proxy));
  ASSERT_TRUE(harness_->wait_ended(0));
  const sim::RelayConnection sent = relay().connection(0);
  ASSERT_EQ(sent.media_messages, 40);

  // The same camera, message for message, as the relay made it.
  sim::StreamShape shape;
  shape.noise_every = 1;
  // Regenerates the relay's message sequence from the same profile and shape, relying on
  // CameraStream being deterministic; the message count must match sent.messages for the per-kind
  // counts to be valid.
  sim::CameraStream camera(sim::CameraProfile{}, shape);
  std::map<sim::RelayMessage::Kind, long long> kinds;
  long long messages = 0, media = 0, binary_with_bytes = 0;
  while (media < 40) {
    sim::RelayMessage m = camera.next();
    ++messages;
    ++kinds[m.kind];
    if (m.kind == sim::RelayMessage::Kind::media) ++media;
    // frames counts only binary messages with at least one byte, so text and empty binary messages
    // are left out.
    if (m.binary() && !m.wire().empty()) ++binary_with_bytes;
  }
  ASSERT_EQ(messages, sent.messages);
  ASSERT_EQ(kinds.size(), 6u) << "every message kind was sent";

  EXPECT_EQ(proxy->frames(), binary_with_bytes) << "text and empty messages are not counted";
  EXPECT_EQ(proxy->media_frames(), 40) << "lone 0x00, 0x04 and other types count as frames only";
  // Shows that frames also counts binary messages that are neither media nor lone media.
  EXPECT_GT(binary_with_bytes, 40 + kinds[sim::RelayMessage::Kind::lone_media]);

  // Registered before the header came: the header first, then every body, nothing else.
  std::vector<Chunk> got = drain(*queue);
  // 40 chunks for 40 media bodies: body 0 is the header, and it is queued once, not twice.
  ASSERT_EQ(got.size(), 40u);
  EXPECT_TRUE(same_bodies(got, sent.bodies));
  ASSERT_TRUE(proxy->header());
  // The header chunk and the first queued chunk are the same shared buffer, so comparing pointers
  // is enough.
  EXPECT_EQ(proxy->header().get(), got.front().get()) << "one buffer shared, not copied";
  EXPECT_TRUE(proxy->last_error().starts_with("连接关闭: ")) << proxy->last_error();
  EXPECT_FALSE(proxy->alive());
}

TEST_F(StreamProxyTest, HeaderIsTheFirstBodyBeginningWithFlvAndIsNeverReplaced) {
  start_relay([](sim::LiveRelayOptions& o) { o.speed = 0; });
  struct Case {
    const char* name;
    std::vector<LiveFault> faults;
    std::size_t header_at;  // the body that becomes the header chunk
    std::size_t flv_at;     // another body beginning with "FLV"
  };
  const Case cases[] = {
      {"a later FLV body is an ordinary chunk", {LiveFault{LiveFaultKind::second_header, "", 1, 5}}, 0, 5},
      {"bodies before the first FLV body are ordinary chunks",
       {LiveFault{LiveFaultKind::no_header}, LiveFault{LiveFaultKind::second_header, "", 1, 3}}, 3, 3},
  };
  std::size_t id = 0;
  // Each case opens its own connection, so the relay-side connection index id advances once per
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are added just before the case's proxy connects, so they shape only that case's
    // connection.
    for (const auto& f : c.faults) relay().add_fault(f);
    relay().add_fault(LiveFault{LiveFaultKind::close, "", 1, 12});
    auto proxy = proxy_for(kLiving);
    auto queue = proxy->subscribe();
    ASSERT_TRUE(ended(*proxy));
    ASSERT_TRUE(harness_->wait_ended(id));
    const sim::RelayConnection sent = relay().connection(id++);
    ASSERT_EQ(sent.bodies.size(), 12u);
    ASSERT_TRUE(sent.bodies[c.flv_at]->starts_with("FLV"));
    for (std::size_t i = 0; i < c.header_at; ++i) ASSERT_FALSE(sent.bodies[i]->starts_with("FLV"));

    std::vector<Chunk> got = drain(*queue);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_TRUE(same_bodies(got, sent.bodies));
    ASSERT_TRUE(proxy->header());
    // The header chunk stays at its place in the stream; bodies before it are queued as ordinary
    // chunks in front of it.
    EXPECT_EQ(proxy->header().get(), got[c.header_at].get());
    // All 12 bodies count as media, including those before the header and a later FLV body.
    EXPECT_EQ(proxy->media_frames(), 12);
  }
}

TEST_F(StreamProxyTest, LateSubscriberGetsTheHeaderThenOnlyLaterChunks) {
  start_relay();
  auto proxy = proxy_for(kLiving);
  auto early = proxy->subscribe();
  std::vector<Chunk> early_got = take(*early, 20);
  ASSERT_EQ(early_got.size(), 20u) << proxy->last_error();

  const long long before = proxy->media_frames();
  auto late = proxy->subscribe();
  // before and after bracket the registration; the first chunk the late queue gets must be a body
  // counted in between.
  const long long after = proxy->media_frames();
  std::vector<Chunk> late_got = take(*late, 20);
  ASSERT_EQ(late_got.size(), 20u);

  // Unsubscribed: no more chunks.
  proxy->unsubscribe(late);
  drain(*late);
  const long long at_unsubscribe = proxy->media_frames();
  // Waits for five more media bodies after unsubscribing; an empty late queue then shows none of
  // them reached it.
  ASSERT_TRUE(becomes_true([&] { return proxy->media_frames() >= at_unsubscribe + 5; }));
  EXPECT_EQ(late->size(), 0u);

  // Takes as many more chunks as media_frames has counted so far, so early_got covers the bodies
  // up to at least that point; for example, at 60 frames with 20 held it takes 40.
  auto rest = take(*early, static_cast<std::size_t>(proxy->media_frames()) - early_got.size());
  early_got.insert(early_got.end(), rest.begin(), rest.end());
  proxy->stop();
  ASSERT_TRUE(harness_->wait_ended(0));
  const sim::RelayConnection sent = relay().connection(0);

  EXPECT_TRUE(same_bodies(early_got, sent.bodies));
  EXPECT_EQ(late_got.front().get(), early_got.front().get()) << "the header chunk first";
  // Body i reaches the queues when media_frames becomes i + 1, so the first
  // body after the registration is one of those counted from `before` to `after`.
  std::size_t first = 0;
  // Searches from body 1 because body 0 is the header, which late_got[0] already matched; a
  // repeated body keeps the last index that matches.
  for (std::size_t i = 1; i < sent.bodies.size(); ++i)
    if (*sent.bodies[i] == *late_got[1]) first = i;
  ASSERT_GE(first, static_cast<std::size_t>(before));
  ASSERT_LE(first, static_cast<std::size_t>(after));
  EXPECT_TRUE(same_bodies({late_got.begin() + 1, late_got.end()}, sent.bodies, first));
}

TEST_F(StreamProxyTest, The801stWaitingChunkDropsTheQueue) {
  // Twenty times real time: about 900 chunks a second, far more than a
  // reader that never reads can hold, far less than one that reads can take.
  start_relay([](sim::LiveRelayOptions& o) { o.speed = 20; });
  auto proxy = proxy_for(kLiving);
  auto slow = proxy->subscribe();  // never read
  auto reader = proxy->subscribe();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> read{0};
  std::thread reading([&] {
    while (!done)
      if (reader->pop(10ms)) ++read;
  });
  ASSERT_TRUE(becomes_true([&] { return proxy->media_frames() >= 1000; }));
  // 801 means the queue accepted its 801st waiting chunk and was then dropped.
  EXPECT_EQ(slow->size(), 801u) << "kept what it held, then received no more";
  proxy->unsubscribe(slow);  // already dropped: nothing happens
  EXPECT_TRUE(becomes_true([&] { return read > 900; })) << "a queue that is read goes on";
  done = true;
  reading.join();
  proxy->stop();
  ASSERT_TRUE(harness_->wait_ended(0));
  // The chunks the dropped queue kept are the first 801 bodies in order.
  EXPECT_TRUE(same_bodies(drain(*slow), relay().connection(0).bodies));
}

// A TCP listener that never answers: a connection to it stays in its TLS handshake.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind lets the kernel pick a free port, which getsockname then reads
    // back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // listen completes TCP handshakes from the backlog, but nothing ever accepts or writes, so a
    // TLS client waits forever.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

TEST_F(StreamProxyTest, HubReplacesAProxyStillConnectingOrEndedAndReusesARunningOne) {
  start_relay();
  SilentListener silent;
  LiveSettings settings = harness_->live_settings();
  // With a 120 s open limit the stuck proxy cannot give up by itself during the test, so its
  // ending shows the hub stopped it.
  settings.open_limit = 120s;  // the first proxy can only end through its stop
  ProxyHub hub(settings);
  const std::string stuck_url = "wss://127.0.0.1:" + std::to_string(silent.port()) + "/h5player/live?a=1";
  const std::string live_url = harness_->live_url(kLiving);

  auto connecting = hub.get(kLiving, stuck_url);
  EXPECT_EQ(connecting->play_url, stuck_url);
  EXPECT_FALSE(connecting->running()) << "get does not start the proxy";
  connecting->start();
  // The first proxy has no header yet, so the hub stops it and hands out a new proxy with the new
  // address.
  auto replacement = hub.get(kLiving, live_url);
  EXPECT_NE(replacement, connecting);
  EXPECT_EQ(replacement->play_url, live_url);
  ASSERT_TRUE(ended(*connecting)) << "stopped by the hub";
  EXPECT_EQ(connecting->media_frames(), 0);
  EXPECT_FALSE(connecting->alive());
  EXPECT_NE(connecting->last_error(), "");

  auto queue = replacement->subscribe();
  // subscribe starts the replacement and returns once the header is in, so header must be set
  // here.
  ASSERT_TRUE(replacement->header()) << replacement->last_error();
  // A live proxy is returned whatever address is passed, so the stuck URL is ignored.
  EXPECT_EQ(hub.get(kLiving, stuck_url), replacement) << "alive: reused";

  replacement->stop();
  ASSERT_TRUE(ended(*replacement));
  ASSERT_TRUE(harness_->wait_ended(0));
  // Ended after media: replaced, so that the next connection gets a fresh
  // address (its hello's request time and token), not the old one again.
  const std::string fresh_url = harness_->live_url(kLiving);
  auto renewed = hub.get(kLiving, fresh_url);
  ASSERT_NE(renewed, replacement) << "ended after media: replaced";
  EXPECT_EQ(renewed->play_url, fresh_url);

  // Its subscriber sees the new connection from its header chunk on.
  auto again = renewed->subscribe();
  std::vector<Chunk> got = take(*again, 10);
  ASSERT_EQ(got.size(), 10u) << renewed->last_error();
  EXPECT_EQ(hub.get(kLiving, stuck_url), renewed) << "running: reused";
  renewed->stop();
  ASSERT_TRUE(harness_->wait_ended(1));
  EXPECT_TRUE(same_bodies(got, relay().connection(1).bodies));
  EXPECT_EQ(renewed->header().get(), got.front().get());
  // The relay received exactly the query part of the fresh address as its hello.
  EXPECT_EQ(relay().connection(1).hello, split_play_url(fresh_url).second);
  // Only two relay connections exist, the replacement and the renewed proxy; the stuck proxy never
  // reached the relay.
  EXPECT_EQ(relay().connections().size(), 2u) << "the stuck address was never used for the live camera";
}

TEST_F(StreamProxyTest, ClearStopsEveryPreviewConnection) {
  start_relay();
  ProxyHub hub(harness_->live_settings());
  std::vector<std::shared_ptr<StreamProxy>> proxies;
  std::vector<std::shared_ptr<ChunkQueue>> queues;
  for (const char* id : {kLiving, kDoor}) {
    proxies.push_back(hub.get(id, harness_->live_url(id)));
    queues.push_back(proxies.back()->subscribe());
    ASSERT_EQ(take(*queues.back(), 3).size(), 3u) << proxies.back()->last_error();
  }
  hub.clear();
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    EXPECT_FALSE(proxies[i]->alive());
    ASSERT_TRUE(ended(*proxies[i]));
    ASSERT_TRUE(harness_->wait_ended(i));
    // A stop after media has arrived leaves last_error empty rather than recording a closure.
    EXPECT_EQ(proxies[i]->last_error(), "") << "stopped after media";
    drain(*queues[i]);
    // After draining, a 300 ms pop gets nothing, so no chunks arrive after clear.
    EXPECT_FALSE(queues[i]->pop(300ms).has_value()) << "the queue runs dry";
  }
  // clear empties the hub, so the next get builds a new proxy instead of returning the stopped
  // one.
  EXPECT_NE(hub.get(kLiving, harness_->live_url(kLiving)), proxies[0]) << "forgotten";
}

TEST_F(StreamProxyTest, StopBetweenMessagesLeavesNoErrorAndTheLogLinesTellTheConnection) {
  start_relay();
  // After six media messages the relay stays silent, so the stop below comes between messages, not
  // during one.
  relay().add_fault(LiveFault{LiveFaultKind::silent, "", 1, 6});
  auto proxy = proxy_for(kLiving);
  // Capture starts before subscribe, which opens the connection, so the hello line is captured.
  StdoutCapture log(log_file("stop.log"));
  auto queue = proxy->subscribe();
  ASSERT_TRUE(becomes_true([&] { return proxy->media_frames() == 6; }));
  const auto t0 = std::chrono::steady_clock::now();
  proxy->stop();
  // stop only signals the worker; the proxy ends later, which ended checks.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "stop does not wait for the thread";
  EXPECT_FALSE(proxy->alive());
  ASSERT_TRUE(ended(*proxy));
  EXPECT_EQ(proxy->last_error(), "");
  ASSERT_TRUE(harness_->wait_ended(0));
  const sim::RelayConnection sent = relay().connection(0);
  EXPECT_EQ(sent.hello, proxy->hello) << "the query, sent as it stands";
  EXPECT_EQ(proxy->ws_base, "wss://127.0.0.1:" + std::to_string(relay().port()) + "/h5player/live");

  EXPECT_EQ(log.lines("[upstream] hello"),
            std::vector<std::string>{"[upstream] hello " + std::to_string(proxy->hello.size()) + "B -> " + proxy->ws_base});
  EXPECT_EQ(log.lines("[upstream] FLV header ok"), std::vector<std::string>{"[upstream] FLV header ok"});
  // The closed line ends with "err= " and nothing after it because last_error is empty.
  EXPECT_EQ(log.lines("[upstream] closed"),
            std::vector<std::string>{"[upstream] closed frames= " + std::to_string(proxy->frames()) + " media= 6 err= "});
  EXPECT_EQ(log.text().find(proxy->hello), std::string::npos) << "the query never reaches the log";
  EXPECT_TRUE(same_bodies(drain(*queue), sent.bodies));
}

TEST_F(StreamProxyTest, RelayEndingTheConnectionGivesTheClosureText) {
  start_relay([](sim::LiveRelayOptions& o) { o.speed = 0; });
  struct Case {
    const char* name;
    LiveFault fault;
    long long media;
    const char* part;  // in the closure text
  };
  // part is a close code expected in the closure text; the drop case uses an empty part, which
  // find always matches, so only the closure prefix is checked there.
  const Case cases[] = {
      {"close frame after media", LiveFault{LiveFaultKind::close, "", 1, 3}, 3, "1000"},
      {"close frame before media", LiveFault{LiveFaultKind::close, "", 1, 0}, 0, "1000"},
      {"connection dropped", LiveFault{LiveFaultKind::drop, "", 1, 3}, 3, ""},
      {"camera refused after the hello", LiveFault{LiveFaultKind::refuse, kLiving}, 0, "1008"},
  };
  StdoutCapture log(log_file("closures.log"));
  std::vector<std::string> expected_lines;
  std::size_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay().add_fault(c.fault);
    auto proxy = proxy_for(kLiving);
    auto queue = proxy->subscribe();
    ASSERT_TRUE(ended(*proxy));
    ASSERT_TRUE(harness_->wait_ended(id++));
    const std::string error = proxy->last_error();
    EXPECT_TRUE(error.starts_with("连接关闭: ")) << error;
    EXPECT_NE(error.find(c.part), std::string::npos) << error;
    EXPECT_EQ(proxy->media_frames(), c.media);
    EXPECT_EQ(drain(*queue).size(), static_cast<std::size_t>(c.media));
    // A header exists only when media arrived, since the header is the first FLV body.
    EXPECT_EQ(proxy->header() != nullptr, c.media > 0);
    EXPECT_FALSE(proxy->alive());
    // Each case adds one closed line; the capture must hold them in case order.
    expected_lines.push_back("[upstream] closed frames= " + std::to_string(proxy->frames()) +
                             " media= " + std::to_string(c.media) + " err= " + error);
  }
  EXPECT_EQ(log.lines("[upstream] closed"), expected_lines);
}

TEST_F(StreamProxyTest, RefusedHandshakeGivesAnErrorAndSubscribeReturns) {
  start_relay();
  // Refuses the WebSocket handshake itself with HTTP 403, so no hello is ever sent.
  relay().add_fault(LiveFault{LiveFaultKind::refuse, "", 1, 0, 403});
  auto proxy = proxy_for(kLiving);
  StdoutCapture log(log_file("refused.log"));
  const auto t0 = std::chrono::steady_clock::now();
  auto queue = proxy->subscribe();
  // subscribe must not block waiting for a header when the handshake has failed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "no wait for a header that cannot come";
  ASSERT_TRUE(ended(*proxy));
  const std::string error = proxy->last_error();
  EXPECT_NE(error, "");
  // A refused handshake gives a different error from a closure, so the closure prefix must be
  // absent.
  EXPECT_FALSE(error.starts_with("连接关闭")) << error;
  EXPECT_FALSE(proxy->header());
  EXPECT_FALSE(proxy->alive());
  EXPECT_EQ(proxy->frames(), 0);
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(log.lines("[upstream] error:"), std::vector<std::string>{"[upstream] error: " + error});
  EXPECT_EQ(log.lines("[upstream] closed"), std::vector<std::string>{"[upstream] closed frames= 0 media= 0 err= " + error});
  EXPECT_TRUE(log.lines("[upstream] hello").empty());
}

TEST_F(StreamProxyTest, AddressWithoutQuerySendsNothingAfterTheHandshake) {
  // The relay waits 1.5 s for a first message before refusing the connection.
  start_relay([](sim::LiveRelayOptions& o) { o.hello_wait = 1500ms; });
  const std::string address = "wss://127.0.0.1:" + std::to_string(relay().port()) + "/h5player/live";
  auto proxy = StreamProxy::create(address, harness_->live_settings());
  // With no query, the whole address is the base and the hello is empty.
  EXPECT_EQ(proxy->ws_base, address);
  EXPECT_EQ(proxy->hello, "");
  StdoutCapture log(log_file("no-query.log"));
  auto queue = proxy->subscribe();
  ASSERT_TRUE(ended(*proxy));
  ASSERT_TRUE(harness_->wait_ended(0));
  // The relay waited for a first message and got none.
  EXPECT_EQ(relay().connection(0).hello, "");
  EXPECT_EQ(relay().connection(0).outcome, "hello refused: hello-missing");
  EXPECT_TRUE(proxy->last_error().starts_with("连接关闭: ")) << proxy->last_error();
  // Nothing was sent, so there is no hello line; the closure still logs one closed line.
  EXPECT_TRUE(log.lines("[upstream] hello").empty());
  EXPECT_EQ(log.lines("[upstream] closed").size(), 1u);
}

TEST_F(StreamProxyTest, EndedProxyRestartsAndItsQueuesGetTheNewConnection) {
  start_relay();
  relay().add_fault(LiveFault{LiveFaultKind::close, "", 1, 4});
  auto proxy = proxy_for(kLiving);
  auto queue = proxy->subscribe();
  ASSERT_TRUE(ended(*proxy));
  EXPECT_TRUE(proxy->last_error().starts_with("连接关闭: ")) << proxy->last_error();
  EXPECT_EQ(proxy->media_frames(), 4);

  // Restarting the ended proxy keeps its existing subscribers, and the queue then continues with
  // the new connection.
  proxy->start();
  ASSERT_TRUE(becomes_true([&] { return proxy->media_frames() >= 10; })) << proxy->last_error();
  EXPECT_TRUE(proxy->alive());
  EXPECT_EQ(proxy->last_error(), "");
  // 14 chunks are the 4 from the first connection plus the first 10 of the second.
  std::vector<Chunk> got = take(*queue, 14);
  ASSERT_EQ(got.size(), 14u);
  proxy->stop();
  ASSERT_TRUE(harness_->wait_ended(1));
  EXPECT_TRUE(same_bodies({got.begin(), got.begin() + 4}, relay().connection(0).bodies));
  EXPECT_TRUE(same_bodies({got.begin() + 4, got.end()}, relay().connection(1).bodies)) << "new header chunk included";
  // The header now points to the second connection's header chunk, at index 4 of what the queue
  // received.
  EXPECT_EQ(proxy->header().get(), got[4].get());
}

}  // namespace
}  // namespace vorlaine

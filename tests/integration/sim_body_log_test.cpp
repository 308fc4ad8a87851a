// The simulator's aids for long runs: the live relay's compact body log
// against the bodies it kept, cutting a camera's running connections, the
// live-fault control call's parsing and the list of secrets it handed out.
#include "base/fs.h"
#include "flv_proxy.h"
#include "sim/body_log.h"
#include "sim/control.h"
#include "support/live_harness.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <sstream>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using testing::becomes_true;
using testing::LiveHarness;

// Checks the simulator's aids for long runs: the compact body log, cutting a camera's connections,
// live-fault parsing and the secrets listing. The body-log test runs two real proxies against the
// live relay with a BodyLog attached. It cuts one camera, stops both proxies and waits for both
// connections to end. Then it parses the log file and compares every C, B and E line with the
// connections the relay kept in memory. The other tests drive sim::live_fault_from_json and
// sim::SimState directly, with no relay.
constexpr const char* kLiving = "xxxxS_0a1b2c3d4e5f";
constexpr const char* kDoor = "xxxxS_00ff00ff00ff";

// Gives 16 lowercase hex digits, zero-padded, which is the digest format expected in the log's B
// lines; the 20-byte buffer holds the 16 digits and the terminator.
std::string hex(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}

TEST(SimBodyLog, DigestsAreFnv1a64) {
  EXPECT_EQ(sim::body_digest(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(sim::body_digest("a"), 0xaf63dc4c8601ec8cULL);
  const std::string long_body(100, 'x');
  // A 100-byte body is longer than kHeadBytes, so head_digest must equal the digest of just its
  // first kHeadBytes bytes; a short body like "short" has a head digest equal to its full digest.
  EXPECT_EQ(sim::head_digest(long_body), sim::body_digest(long_body.substr(0, sim::kHeadBytes)));
  EXPECT_EQ(sim::head_digest("short"), sim::body_digest("short"));
}

TEST(SimBodyLog, EveryBodyOfEveryConnectionInOrderAndCutEndsTheRunningOnes) {
  std::filesystem::path log;
  LiveHarness harness([&](sim::LiveRelayOptions& o) {
    o.speed = 4;
    // The log name carries the process id so that parallel test processes do not share one file.
    log = std::filesystem::temp_directory_path() / ("vorlaine-body-log-" + std::to_string(::getpid()) + ".log");
    o.body_log = std::make_shared<sim::BodyLog>(log);
  });
  auto living = StreamProxy::create(harness.live_url(kLiving), harness.live_settings());
  auto door = StreamProxy::create(harness.live_url(kDoor), harness.live_settings());
  auto q1 = living->subscribe();
  auto q2 = door->subscribe();
  ASSERT_TRUE(becomes_true([&] {
    auto all = harness.relay().connections();
    // Waits for at least 30 media messages on both connections, so each log has many B lines
    // before the cut.
    return all.size() == 2 && all[0].media_messages >= 30 && all[1].media_messages >= 30;
  }));
  // cut returns how many running connections of that device it ended; only the living-room camera
  // has one here.
  EXPECT_EQ(harness.relay().cut(kLiving), 1);
  ASSERT_TRUE(becomes_true([&] {
    for (const auto& c : harness.relay().connections())
      if (c.device_id == kLiving && !c.ended) return false;
    return true;
  }));
  door->stop();
  living->stop();
  // Connection ids 0 and 1 are the two proxies' connections; both must be ended so that every E
  // line is written before the log is read.
  for (std::size_t id : {0u, 1u}) ASSERT_TRUE(harness.wait_ended(id));

  std::map<std::string, std::vector<std::string>> lines;  // connection -> its B lines
  std::map<std::string, std::string> device, outcome;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string kind, id;
    // Each line is a kind letter, a connection id and the rest. getline keeps the space after the
    // id, which erase drops; erase on an empty rest removes nothing.
    l >> kind >> id;
    std::string rest;
    std::getline(l, rest);
    rest.erase(0, 1);
    if (kind == "C") device[id] = rest;
    if (kind == "B") lines[id].push_back(rest);
    if (kind == "E") outcome[id] = rest;
  }
  // Missing log lines show up as failures rather than crashes, because the maps' operator[] yields
  // empty values for ids the log never named.
  for (const auto& c : harness.relay().connections()) {
    const std::string id = std::to_string(c.id);
    EXPECT_EQ(device[id], c.device_id);
    EXPECT_EQ(outcome[id], c.outcome);
    ASSERT_EQ(lines[id].size(), c.bodies.size()) << id;
    for (std::size_t i = 0; i < c.bodies.size(); ++i) {
      const std::string& b = *c.bodies[i];
      // A B line reads "size body-digest head-digest", for example "100 <16 hex> <16 hex>" for a
      // 100-byte body.
      EXPECT_EQ(lines[id][i], std::to_string(b.size()) + " " + hex(sim::body_digest(b)) + " " + hex(sim::head_digest(b)))
          << "connection " << id << " body " << i;
    }
    if (c.device_id == kLiving) {
      EXPECT_EQ(c.outcome, "cut");
    }
  }
  std::filesystem::remove(log);
}

TEST(SimControlCalls, LiveFaultsFromJson) {
  // connections -1 is carried through unchanged, as checked below.
  auto f = sim::live_fault_from_json(Json{{"kind", "silent"}, {"device_id", kDoor}, {"after", 7}, {"connections", -1}});
  EXPECT_EQ(f.kind, sim::LiveFaultKind::silent);
  EXPECT_EQ(f.device_id, kDoor);
  EXPECT_EQ(f.after, 7);
  EXPECT_EQ(f.connections, -1);
  EXPECT_EQ(sim::live_fault_from_json(Json{{"kind", "refuse"}, {"status", 502}}).status, 502);
  // An unknown kind is rejected with std::invalid_argument.
  EXPECT_THROW(sim::live_fault_from_json(Json{{"kind", "explode"}}), std::invalid_argument);
}

TEST(SimControlCalls, SecretsListEveryIssuedTokenAndTheKeys) {
  sim::SimState state(sim::SimOptions{});
  const std::string qr = state.create_qr("dev");
  const std::string gw = state.issue_gateway_token("13800138000", "dev");
  const std::string sd = state.issue_sd_token("13800138000");
  // Revoking the sd tokens does not remove them from the list: secrets still lists all three
  // issued tokens in issue order.
  state.revoke_sd_tokens();
  Json s = state.secrets();
  EXPECT_EQ(s["keys"], Json::array({state.options().app_secret, state.options().webplayer_secret}));
  EXPECT_EQ(s["tokens"], Json::array({qr, gw, sd}));
}

}  // namespace
}  // namespace vorlaine

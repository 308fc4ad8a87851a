// A preview whose upstream connection ended reconnects with a fresh live
// address: the relay checks the hello's request time (and token), so the
// address a preview proxy was made with goes stale. Found by a long soak run:
// previews of cameras whose relay connection had dropped more than ten
// minutes after the proxy was made were refused for "request-time".
#include "flv_proxy.h"
#include "support/live_harness.h"

#include <gtest/gtest.h>

#include <thread>

namespace vorlaine {
namespace {

using namespace std::chrono_literals;
using testing::becomes_true;

constexpr const char* kDoor = "xxxxS_00ff00ff00ff";

TEST(PreviewHello, AfterTheUpstreamEndedTheNextViewerConnectsWithTheAddressItWasGiven) {
  testing::LiveHarness harness;
  ProxyHub hub(harness.live_settings());
  const std::string first_url = harness.live_url(kDoor);
  auto first = hub.get(kDoor, first_url);
  auto viewer = first->subscribe();
  ASSERT_TRUE(first->header()) << first->last_error();
  first->unsubscribe(viewer);

  // The relay drops the connection; the proxy ends.
  ASSERT_EQ(harness.relay().cut(kDoor), 1);
  ASSERT_TRUE(becomes_true([&] { return !first->running(); }));

  std::this_thread::sleep_for(5ms);  // a later request time
  const std::string second_url = harness.live_url(kDoor);
  ASSERT_NE(second_url, first_url);
  auto second = hub.get(kDoor, second_url);
  auto next_viewer = second->subscribe();
  ASSERT_TRUE(second->header()) << second->last_error();
  ASSERT_TRUE(harness.relay().wait_until([](const auto& all) { return all.size() >= 2 && !all[1].hello.empty(); }, 10s));
  EXPECT_EQ(harness.relay().connection(1).hello, split_play_url(second_url).second)
      << "the reconnect sent the first address's hello again";
  second->unsubscribe(next_viewer);
  hub.clear();
  EXPECT_TRUE(harness.relay().violations().empty()) << harness.relay().violations().dump();
}

}  // namespace
}  // namespace vorlaine

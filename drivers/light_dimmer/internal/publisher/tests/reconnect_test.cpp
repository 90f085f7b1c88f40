// The core may go away and come back while the driver runs: the publisher
// keeps its connection and the channel reconnects on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "driversdk/context.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "support/fake_core.hpp"
#include "support/net_probe.hpp"
#include "support/recording_logger.hpp"

namespace publisher {
namespace {

using namespace std::chrono_literals;
using publishertest::FakeCore;
using Steady = std::chrono::steady_clock;

std::int64_t millis(Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

driversdk::VariableUpdate sample() {
  return {.DeviceID = "dev-1",
          .Key = "brightness",
          .Value = "40",
          .Quality = "GOOD",
          .Source = "USER",
          .At = {}};
}

class ReconnectTest : public testing::Test {
 protected:
  void SetUp() override {
    core = FakeCore::Start();
    ASSERT_NE(core, nullptr);
    port = core->port();
    auto made = NewCoreGRPCPublisher(core->address(), "light_dimmer", "dev-key", logger);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    pub = std::move(*made);
    ASSERT_TRUE(pub->PublishVariable(driversdk::Context::Background(), sample()));
  }

  // Calls until one succeeds; how long that took, or nullopt if none did
  // within `limit`.
  std::optional<Steady::duration> firstSuccessWithin(Steady::duration limit) {
    const Steady::time_point start = Steady::now();
    while (Steady::now() - start < limit) {
      if (pub->PublishVariable(driversdk::Context::Background(), sample())) {
        return Steady::now() - start;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Calls now and then for `absence` while the core is away; each call must
  // fail at once rather than wait for the core to come back. "At once" is
  // judged against the call's 2 s deadline, with room for sanitizer builds
  // on a loaded machine.
  void failFastFor(Steady::duration absence) {
    const Steady::time_point start = Steady::now();
    do {
      const Steady::time_point t = Steady::now();
      auto sent = pub->PublishVariable(driversdk::Context::Background(), sample());
      ASSERT_FALSE(sent.has_value());
      EXPECT_LT(Steady::now() - t, 1500ms) << sent.error().message();
      std::this_thread::sleep_for(250ms);
    } while (Steady::now() - start < absence);
  }

  std::unique_ptr<FakeCore> core;
  int port = 0;
  std::shared_ptr<publishertest::RecordingLogger> logger =
      std::make_shared<publishertest::RecordingLogger>();
  std::shared_ptr<CoreGRPCPublisher> pub;
};

TEST_F(ReconnectTest, CoreThatComesBackReceivesLaterCallsWithoutANewPublisher) {
  core->Stop();
  failFastFor(1s);
  const std::size_t warnings = logger->Lines().size();
  EXPECT_GE(warnings, 1u);

  core = FakeCore::Start(port);
  ASSERT_NE(core, nullptr) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(firstSuccessWithin(12s).has_value())
      << "no call got through after the core came back";
  ASSERT_GE(core->Calls().size(), 1u);
  EXPECT_EQ(core->Calls().back().request.endpoint().driver_id(), "light_dimmer");
}

// While the core is away the channel keeps trying, never more than 5 s (plus
// the library's 20 % jitter) apart: the library's default would stretch the
// pauses to 10 s, 17 s, 27 s ..., and to two minutes later on. Within the
// 45 s watched here its longest pause is at least 13 s whatever the jitter,
// so a limit of 10 s tells the two apart with room for a loaded machine.
// Once the core is back, the next attempt connects; the library notices the
// finished handshake at its next poll, which comes at most 5 s later when no
// call is waiting on the channel.
TEST_F(ReconnectTest, TelemetryFlowsAgainWithinSecondsAfterALongAbsence) {
  core->Stop();
  std::optional<publishertest::ClosingListener> away;
  away.emplace(port);
  failFastFor(45s);
  auto attempts = away->Attempts();
  attempts.push_back(Steady::now());  // the pause still running counts too
  away.reset();

  ASSERT_GE(attempts.size(), 5u) << "the channel stopped trying";
  Steady::duration longestPause{};
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    longestPause = std::max(longestPause, attempts[i] - attempts[i - 1]);
  }
  RecordProperty("longest_pause_ms", std::to_string(millis(longestPause)));
  EXPECT_LT(longestPause, 10s) << "longest pause between attempts: " << millis(longestPause)
                               << " ms";

  core = FakeCore::Start(port);
  ASSERT_NE(core, nullptr) << "port " << port << " was taken meanwhile";
  const auto took = firstSuccessWithin(20s);
  ASSERT_TRUE(took.has_value()) << "no call got through after the core came back";
  RecordProperty("reconnect_ms", std::to_string(millis(*took)));
  EXPECT_LT(*took, 12s) << "took " << millis(*took) << " ms";
}

}  // namespace
}  // namespace publisher

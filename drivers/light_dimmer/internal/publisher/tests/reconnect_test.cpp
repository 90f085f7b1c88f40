// The core may go away and come back while the driver runs: the publisher
// keeps its connection and the channel reconnects on its own, the core's name
// resolved again as it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "driversdk/context.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "testkit/fakes.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/result_matchers.hpp"

namespace publisher {
namespace {

using namespace std::chrono_literals;
using testkit::IsOk;
using testkit::LoopbackCore;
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

// The core is dialled by name, resolved as the driver resolves it: by the
// system's resolver, chosen before gRPC starts.
const bool kSystemResolver = (UseSystemResolver(), true);

class ReconnectTest : public testing::Test {
 protected:
  void SetUp() override {
    core = LoopbackCore::Start({.http = false});
    ASSERT_NE(core, nullptr);
    port = core->GRPCPort();
    auto made = NewCoreGRPCPublisher("localhost:" + std::to_string(port), "light_dimmer", "dev-key",
                                     logger);
    ASSERT_THAT(made, IsOk());
    pub = std::move(*made);
    ASSERT_THAT(pub->PublishVariable(driversdk::Context::Background(), sample()), IsOk());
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

  std::unique_ptr<LoopbackCore> core;
  int port = 0;
  std::shared_ptr<testkit::FakeLogger> logger = std::make_shared<testkit::FakeLogger>();
  std::shared_ptr<CoreGRPCPublisher> pub;
};

TEST_F(ReconnectTest, CoreThatComesBackReceivesLaterCallsWithoutANewPublisher) {
  core->Stop();
  failFastFor(1s);
  const std::size_t warnings = logger->Lines().size();
  EXPECT_GE(warnings, 1u);

  core = LoopbackCore::Start({.http = false, .grpcPort = port});
  ASSERT_NE(core, nullptr) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(firstSuccessWithin(12s).has_value())
      << "no call got through after the core came back";
  ASSERT_GE(core->State().telemetry.size(), 1u);
  EXPECT_EQ(core->State().telemetry.back().request.endpoint().driver_id(), "light_dimmer");
}

// While the core is away the channel keeps trying, never more than 2 s (plus
// the library's 20 % jitter) apart; the library's default backoff, and the
// former cap of 5 s, pause 4 s or more once 16 s have passed. The core then
// comes back just after a failed attempt, the worst moment: the next attempt
// connects, and a call waiting for it goes through, within one pause. The
// limits leave a second of room for sanitizer builds on a loaded machine;
// before, the call had to wait for the next pause (4 s or more) and for the
// library's background poll (up to 5 s more).
TEST_F(ReconnectTest, TelemetryFlowsAgainWithinOnePauseAfterTheCoreReturns) {
  core->Stop();
  std::optional<testkit::ClosingListener> away;
  away.emplace(port);
  failFastFor(16s);
  auto attempts = away->Attempts();
  attempts.push_back(Steady::now());  // the pause still running counts too

  ASSERT_GE(attempts.size(), 6u) << "the channel stopped trying";
  Steady::duration longestPause{};
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    longestPause = std::max(longestPause, attempts[i] - attempts[i - 1]);
  }
  RecordProperty("longest_pause_ms", std::to_string(millis(longestPause)));
  EXPECT_LT(longestPause, 3500ms) << "longest pause between attempts: " << millis(longestPause)
                                  << " ms";

  // The core comes back as soon as the next attempt has been turned away.
  const std::size_t seen = away->Attempts().size();
  const Steady::time_point waitFrom = Steady::now();
  while (away->Attempts().size() == seen && Steady::now() - waitFrom < 10s) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(away->Attempts().size(), seen) << "no attempt within 10 s";
  away.reset();
  core = LoopbackCore::Start({.http = false, .grpcPort = port});
  ASSERT_NE(core, nullptr) << "port " << port << " was taken meanwhile";

  const Steady::time_point back = Steady::now();
  std::optional<Steady::duration> took;
  while (!took && Steady::now() - back < 15s) {
    if (pub->PublishVariable(driversdk::Context::Background(), sample())) {
      took = Steady::now() - back;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(took.has_value()) << "no call got through after the core came back";
  RecordProperty("reconnect_ms", std::to_string(millis(*took)));
  EXPECT_LT(*took, 3500ms) << "took " << millis(*took) << " ms";
}

}  // namespace
}  // namespace publisher

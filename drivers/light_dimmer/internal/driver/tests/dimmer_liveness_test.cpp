// The loops' liveness: how long each loop may go without a beat, and that
// no healthy loop goes longer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "driver/deadlines.hpp"
#include "driver/heartbeats.hpp"

namespace driver {
namespace {

using namespace std::chrono_literals;
using SteadyClock = LoopHeartbeats::Clock;

TEST(Watchdog, LoopsAliveWithinTheirLimits) {
  const SteadyClock::time_point now{1h};
  struct Case {
    std::optional<SteadyClock::duration> controlAge, messageAge;
    bool alive;
  };
  const std::vector<Case> cases = {
      {0s, 0s, true},
      {kControlLoopLimit, kMessageLoopLimit, true},
      {kControlLoopLimit + 1ms, 0s, false},
      {0s, kMessageLoopLimit + 1ms, false},
      // A poll held to its deadline, then the pause: still alive.
      {1s, kPollDeadline + kPauseAfterFailure, true},
      {std::nullopt, 0s, false},
      {0s, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto at = [&](std::optional<SteadyClock::duration> age) {
      return age ? std::optional(now - *age) : std::nullopt;
    };
    EXPECT_EQ(LoopsAlive(now, at(c.controlAge), at(c.messageAge)), c.alive)
        << (c.controlAge ? c.controlAge->count() : -1) << " "
        << (c.messageAge ? c.messageAge->count() : -1);
  }
}

// Every gap a healthy loop leaves between two beats, each call in it taking
// its full limit: each stays within its loop's limit, so that the watchdog
// never restarts a light whose loops are only slow. The gaps are counted
// here from the loops' own limits, apart from the rule in heartbeats.hpp.
TEST(Watchdog, LimitsLieAboveTheLongestHealthyGaps) {
  struct Case {
    std::string gap;
    std::chrono::milliseconds length;
    bool controlLoop;  // else the driver-message loop
  };
  const std::vector<Case> cases = {
      {"control: the tick, a lookup, a report, an announcement",
       kControlPeriod + kLookupDeadline + kReportDeadline + kAnnouncementDeadline, true},
      {"message: a poll to its deadline, then the pause", kPollDeadline + kPauseAfterFailure,
       false},
      {"message: the report of one handled message", kReportDeadline, false},
  };
  const SteadyClock::time_point now{1h};
  for (const Case& c : cases) {
    const std::chrono::milliseconds limit = c.controlLoop ? kControlLoopLimit : kMessageLoopLimit;
    EXPECT_GT(limit, c.length) << c.gap;
    const SteadyClock::time_point lastBeat = now - c.length;
    EXPECT_TRUE(LoopsAlive(now, c.controlLoop ? lastBeat : now, c.controlLoop ? now : lastBeat))
        << c.gap;
  }
}

}  // namespace
}  // namespace driver

// When each of the dimmer's two loops last showed life, and whether that is
// recent enough to count as alive, for a host that watches them (a service
// manager's watchdog). The desired-control loop beats when it starts and
// after every pass; the driver-message loop when it starts, after every poll,
// after every message it handled and after every pause. A loop stuck in a
// call beats no more. Beats and reads may come from any thread; nothing
// blocks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

#include "driver/deadlines.hpp"

namespace driver {

class LoopHeartbeats {
 public:
  using Clock = std::chrono::steady_clock;

  void BeatControl() { Stamp(control_); }
  void BeatMessage() { Stamp(message_); }
  // The last beat of each loop; nothing before its first.
  std::optional<Clock::time_point> LastControl() const { return Read(control_); }
  std::optional<Clock::time_point> LastMessage() const { return Read(message_); }

 private:
  static void Stamp(std::atomic<Clock::rep>& slot) {
    slot.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  static std::optional<Clock::time_point> Read(const std::atomic<Clock::rep>& slot) {
    const Clock::rep ticks = slot.load(std::memory_order_relaxed);
    if (ticks == kNever) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> control_{kNever};
  std::atomic<Clock::rep> message_{kNever};
};

// How long a loop may go without a beat and still count as alive: its
// longest healthy gap between two beats, written from the limits the loop
// runs by (deadlines.hpp), and room for a loaded machine on top.
//
// The desired-control loop waits at most a period for its tick; a pass makes
// one lookup and may report and announce: 3.75 s at worst, 10 s with the
// room.
inline constexpr std::chrono::milliseconds kLongestControlGap =
    kControlPeriod + kLookupDeadline + kReportDeadline + kAnnouncementDeadline;
inline constexpr std::chrono::milliseconds kControlLoopLimit =
    kLongestControlGap + std::chrono::milliseconds(6250);
// The driver-message loop beats after every poll, every pause after a failed
// poll and every message it handled (one report): a poll held to its
// deadline and the pause after it, 12.75 s at worst, 5 s more for a loaded
// machine.
inline constexpr std::chrono::milliseconds kLongestMessageGap =
    std::max<std::chrono::milliseconds>(kPollDeadline + kPauseAfterFailure, kReportDeadline);
inline constexpr std::chrono::milliseconds kMessageLoopLimit =
    kLongestMessageGap + std::chrono::seconds(5);

// True when both loops have beaten, and within their limits of `now`.
inline bool LoopsAlive(LoopHeartbeats::Clock::time_point now,
                       std::optional<LoopHeartbeats::Clock::time_point> lastControl,
                       std::optional<LoopHeartbeats::Clock::time_point> lastMessage) {
  return lastControl && lastMessage && now - *lastControl <= kControlLoopLimit &&
         now - *lastMessage <= kMessageLoopLimit;
}

}  // namespace driver

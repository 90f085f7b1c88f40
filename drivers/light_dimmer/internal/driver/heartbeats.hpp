// When each of the dimmer's two loops last showed life, for a host that
// watches them (a service manager's watchdog). The desired-control loop beats
// when it starts and after every pass; the driver-message loop when it
// starts, after every poll, after every message it handled and after every
// pause. A loop stuck in a call beats no more. Beats and reads may come from
// any thread; nothing blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>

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

}  // namespace driver

// The service manager's watchdog: whether it asks this process for
// keep-alives, whether the driver's loops are alive enough to send one, and
// when one is due. Pure decisions, so that each can be checked on a table.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "environment.hpp"

namespace cmd {

using SteadyClock = std::chrono::steady_clock;

// The watchdog's interval from WATCHDOG_USEC (decimal microseconds, above
// zero), when WATCHDOG_PID is unset or names `self`; nothing otherwise (no
// watchdog, or one meant for another process).
std::optional<std::chrono::microseconds> WatchdogInterval(pid_t self,
                                                          const EnvLookup& env = ProcessEnv);

// How long a loop may go without a beat and still count as alive.
//
// The desired-control loop waits at most 250 ms for its tick; a pass makes
// one lookup (750 ms deadline) and may report (2 s) and announce (750 ms):
// 3.75 s at worst, 10 s with room for a loaded machine.
inline constexpr std::chrono::seconds kControlLoopLimit{10};
// The driver-message loop beats after every poll (12 s deadline at most),
// every pause after a failed poll (750 ms) and every message it handled (a
// report, 2 s at most): 12.75 s at worst, 5 s more for a loaded machine.
inline constexpr std::chrono::milliseconds kMessageLoopLimit{12000 + 750 + 5000};

// True when both loops have beaten and within their limits of `now`.
bool LoopsAlive(SteadyClock::time_point now, std::optional<SteadyClock::time_point> lastControl,
                std::optional<SteadyClock::time_point> lastMessage);

// How often the notifier looks: every second, or every half interval when
// that is shorter.
SteadyClock::duration NotifierPeriod(std::optional<std::chrono::microseconds> watchdog);

// True when a keep-alive falls due at this look: the first one at once, then
// one every half `interval`. A look that comes up to half a `period` early
// counts as on time, so that looks every `period` send one every half
// interval, never one period late.
bool KeepAliveDue(SteadyClock::time_point now, std::optional<SteadyClock::time_point> lastSent,
                  std::chrono::microseconds interval, SteadyClock::duration period);

}  // namespace cmd

// Whether the driver's loops are alive enough for a keep-alive to the
// service manager's watchdog. A pure decision, so that it can be checked on a
// table.
#pragma once

#include <chrono>
#include <optional>

namespace cmd {

using SteadyClock = std::chrono::steady_clock;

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

}  // namespace cmd

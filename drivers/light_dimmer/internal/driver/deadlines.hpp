// The time limits the dimmer's two loops run by, each named once. The loops,
// the HTTP core link and the core publisher take their limits from here, and
// the loops' liveness (heartbeats.hpp) is written from the same names: a
// changed limit moves the watchdog's with it.
#pragma once

#include <chrono>

namespace driver {

// The desired-control loop: a pass every 250 ms.
inline constexpr std::chrono::milliseconds kControlPeriod{250};

// The calls a CoreLink makes (core_link.hpp); each ends within its limit.
// One device lookup, its reading included.
inline constexpr std::chrono::milliseconds kLookupDeadline{750};
// One long poll of the bus, however long the bus holds it.
inline constexpr std::chrono::seconds kPollDeadline{12};
// One announcement to the other drivers.
inline constexpr std::chrono::milliseconds kAnnouncementDeadline{750};

// One report to the core: the core publisher bounds each telemetry call by
// it (the loops hand it a Context without a deadline).
inline constexpr std::chrono::milliseconds kReportDeadline{2000};

// The driver-message loop's pause after a failed poll, not cut short by the
// stop.
inline constexpr std::chrono::milliseconds kPauseAfterFailure{750};

}  // namespace driver

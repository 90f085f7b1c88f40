// How a house comes back after its core was away: every driver is given a
// new desired value, and then another each second until it reports one,
// and its log tells which reports it lost meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "driversdk/error.hpp"
#include "feed_follower.hpp"
#include "house.hpp"

namespace fleet {

using SteadyTime = std::chrono::steady_clock::time_point;

// Per device, the milliseconds from `since` until the driver reported a
// desired value set at or after `since`; nothing for one that did not within
// `timeout`. Each device not yet back gets a new value (one it does not hold)
// at once and again every second: a driver that adopted a value while the
// core's gRPC side was still coming back reported it once, in vain, and
// reports nothing more until the value changes again.
driversdk::Result<Latencies> RecoverAll(House& house, bench::FeedFollower& feed, SteadyTime since,
                                        std::chrono::milliseconds timeout);

// Where each driver's log ends now: LostReports reads what comes after.
std::vector<std::uintmax_t> LogMarks(const House& house);

struct LostReports {
  int count = 0;  // "publish telemetry failed" lines after the mark
  // The last such line, in ms after `sinceUnixMs`; nothing without one.
  std::optional<double> lastMs;
};

// The telemetry each driver failed to send since `marks` (its log's WARN
// lines), and when the last of them was, relative to the wall clock
// `sinceUnixMs`.
std::vector<LostReports> ScanLostReports(const House& house,
                                         const std::vector<std::uintmax_t>& marks,
                                         std::int64_t sinceUnixMs);

std::int64_t UnixMsNow();

}  // namespace fleet

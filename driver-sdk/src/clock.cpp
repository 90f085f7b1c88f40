/*
 * Reads the wall clock, which may jump backwards when the system time is set.
 */
#include "driversdk/clock.hpp"

#include <chrono>

namespace driversdk {

TimePoint systemClock::Now() { return std::chrono::system_clock::now(); }

}  // namespace driversdk

// The Clock a driver is handed, and the SDK's system clock.
#pragma once

#include "driversdk/types.hpp"

namespace driversdk {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
};

// Now() is the operating system's wall-clock time.
class systemClock final : public Clock {
 public:
  TimePoint Now() override;
};

}  // namespace driversdk

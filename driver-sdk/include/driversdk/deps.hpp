// The services a driver is handed: Publisher, Logger and Clock.
#pragma once

#include <memory>

#include "driversdk/clock.hpp"
#include "driversdk/logger.hpp"
#include "driversdk/publisher.hpp"

namespace driversdk {

// A plain record, copied by value; the objects it refers to are shared.
// A member may be absent (null).
struct Dependencies {
  std::shared_ptr<driversdk::Publisher> Publisher;
  std::shared_ptr<driversdk::Logger> Logger;
  std::shared_ptr<driversdk::Clock> Clock;
};

}  // namespace driversdk

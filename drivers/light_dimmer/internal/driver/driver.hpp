// The light dimmer driver: the brightness state, its lifecycle and reports,
// and the driver's two background loops.
#pragma once

#include <memory>
#include <string>

#include "driversdk/config.hpp"
#include "driversdk/context.hpp"
#include "driversdk/deps.hpp"
#include "driversdk/error.hpp"

namespace driver {

class LightDimmerDriver;

std::unique_ptr<LightDimmerDriver> NewLightDimmerDriver(std::string deviceID);

}  // namespace driver

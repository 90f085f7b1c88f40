/*
 * Builds the driver around the given link and initialises it with the fakes, throwing if Init
 * fails.
 */
#include "support/harness.hpp"

#include <stdexcept>

namespace testkit {

Harness::Harness(std::string config, std::string deviceID, bool withLogger,
                 std::shared_ptr<driver::CoreLink> link)
    : driver(driver::NewLightDimmerDriver(std::move(deviceID), std::move(link))) {
  // Without a logger the driver gets null, though the logger member still exists.
  driversdk::Dependencies deps{publisher, withLogger ? logger : nullptr, clock};
  if (!driver->Init(driversdk::Context::Background(), deps,
                    driversdk::JSONConfig(std::move(config)))) {
    throw std::logic_error("Init must not fail");
  }
}

}  // namespace testkit

// A driver wired to fake dependencies and initialised from a configuration
// text, ready for a test to drive.
#pragma once

#include <memory>
#include <string>

#include "driver/driver.hpp"
#include "testkit/fakes.hpp"

namespace testkit {

struct Harness {
  explicit Harness(std::string config = "", std::string deviceID = "D", bool withLogger = true,
                   std::shared_ptr<driver::CoreLink> link = nullptr);

  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeLogger> logger = std::make_shared<FakeLogger>();
  std::unique_ptr<driver::LightDimmerDriver> driver;
};

}  // namespace testkit

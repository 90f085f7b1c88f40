// A fixture for tests that start the driver's loops against the loopback
// core, through the HTTP link: the driver is stopped (with the core's holds
// released) before the core goes away.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "corelink/http_core_link.hpp"
#include "support/harness.hpp"
#include "support/http_link.hpp"
#include "testkit/loopback_core.hpp"

namespace testkit {

class RunningDriver : public ::testing::Test {
 protected:
  void TearDown() override {
    core.ReleaseHolds();
    if (h) {
      EXPECT_TRUE(h->driver->Stop(driversdk::Context::Background()));
      h.reset();
    }
  }

  // Makes the driver; Start is left to the test so it can prepare first.
  Harness& make(std::string config = "", bool withLogger = true) {
    h = std::make_unique<Harness>(std::move(config), "D", withLogger, LinkTo(core));
    return *h;
  }

  void start() { ASSERT_TRUE(h->driver->Start(driversdk::Context::Background())); }

  // A bus message from another driver carrying `payload`.
  static std::string message(int id, const std::string& payload,
                             const std::string& type = "dimming.set") {
    return R"({"id":)" + std::to_string(id) + R"(,"source_driver_id":"scene_ctl","type":")" + type +
           R"(","payload_json":)" + payload + R"(,"ts_unix_ms":1700000000000})";
  }

  LoopbackCore core{kHTTPCore};
  std::unique_ptr<Harness> h;
};

}  // namespace testkit

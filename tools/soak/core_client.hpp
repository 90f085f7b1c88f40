// What the soak run asks of dev_core over its own HTTP port (never through
// the proxies): set desired values, flip the fault switch, publish bus
// messages as another driver, and follow the device's reported brightness.
// A view of the harnesses' admin client for the soak's one device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core_admin.hpp"
#include "driversdk/error.hpp"

namespace soak {

// One telemetry sample of the device's brightness as dev_core received it.
using Sample = coreadmin::FeedEntry;
using SamplePage = coreadmin::FeedPage;

class CoreClient {
 public:
  CoreClient(std::uint16_t httpPort, std::string device);

  // nullopt clears the desired value.
  driversdk::Result<void> SetDesired(std::optional<double> brightness);
  // mode: ok, slow, garbage or 5xx.
  driversdk::Result<void> SetHttpFault(std::string_view mode, std::chrono::milliseconds slow);
  driversdk::Result<void> SendDimmingSet(std::string_view from, std::string_view to, double value);
  // The position after the newest journal entry: samples after it are new.
  driversdk::Result<std::int64_t> JournalEnd();
  // The device's brightness samples after `after`, waiting up to `wait`
  // while there are none.
  driversdk::Result<SamplePage> Samples(std::int64_t after, std::chrono::milliseconds wait);

 private:
  coreadmin::CoreAdmin core_;
  std::string device_;
};

std::int64_t UnixMsNow();

}  // namespace soak

// What the dimmer asks of the core besides its reports (those go through the
// Publisher): the device's record, the bus's messages for the dimmer, and
// announcements to the other drivers. An implementation serves both loops at
// once and ends each call within its deadline in deadlines.hpp: the loops'
// liveness counts on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/driver_messages.hpp"
#include "driversdk/error.hpp"

namespace driver {

// The dimmer's identity on the driver-message bus, whatever DRIVER_ID says.
inline constexpr std::string_view kBusDriverID = "light_dimmer";

class CoreLink {
 public:
  virtual ~CoreLink() = default;

  // The device's record as the core keeps it: the body of a 2xx lookup
  // reply, up to the end of its first JSON value, put into `record` (what it
  // held is replaced; its storage is reused, so that a caller that hands in
  // the same string on every pass allocates nothing for a record no longer
  // than before). Fails on a transport error, another status, or a reply cut
  // off inside its first value; `record` then holds nothing of use.
  [[nodiscard]] virtual driversdk::Result<void> LookUpDevice(std::string_view deviceID,
                                                             std::string& record) = 0;
  // The same into a new string. (An implementation brings it into view with
  // `using driver::CoreLink::LookUpDevice;`.)
  [[nodiscard]] driversdk::Result<std::string> LookUpDevice(std::string_view deviceID) {
    std::string record;
    if (auto found = LookUpDevice(deviceID, record); !found) return driversdk::Fail(found.error());
    return record;
  }

  // One long poll of the bus for the dimmer's messages after `afterID`, in
  // the order the bus gives them.
  [[nodiscard]] virtual driversdk::Result<std::vector<driversdk::DriverMessage>> PollBus(
      std::int64_t afterID) = 0;

  // Posts one message of `type` from the dimmer to every driver; `payload`
  // is a JSON text sent as it is.
  [[nodiscard]] virtual driversdk::Result<void> Announce(std::string_view type,
                                                         std::string payload) = 0;
};

}  // namespace driver

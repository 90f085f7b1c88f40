// The dimmer's link to the core over HTTP: the device lookup
// (GET /v1/devices?id=...) and the driver-message bus.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "driver/core_link.hpp"
#include "driversdk/driver_messages.hpp"

namespace corelink {

// Writes the core's HTTP base URL ("http://host:port", no trailing "/") into
// `url`, replacing what it held.
using BaseURLResolver = std::function<void(std::string& url)>;

class HttpCoreLink final : public driver::CoreLink {
 public:
  // The lookup asks `baseURL` on every call, so a changed address is seen at
  // the next pass; the bus client takes the address it gives now, once.
  explicit HttpCoreLink(BaseURLResolver baseURL);
  // The same with a resolver that returns the URL.
  explicit HttpCoreLink(std::function<std::string()> baseURL);

  // One GET within 750 ms, its reading included. The reading stops once the
  // first JSON value of a 2xx reply is complete, and that connection is
  // closed rather than reused. A reply of another status is not read beyond
  // its header (and what came with it): its connection is closed too. Each
  // thread that looks up keeps the request and the reply's buffers from one
  // lookup to the next, so that a lookup like the one before allocates
  // nothing.
  using driver::CoreLink::LookUpDevice;
  driversdk::Result<void> LookUpDevice(std::string_view deviceID, std::string& record) override;
  // Asks the bus to hold the poll up to 10 s for at most 200 messages, and
  // gives up after 12 s.
  driversdk::Result<std::vector<driversdk::DriverMessage>> PollBus(std::int64_t afterID) override;
  // One POST within 750 ms, to no target driver.
  driversdk::Result<void> Announce(std::string_view type, std::string payload) override;

 private:
  BaseURLResolver baseURL_;
  std::shared_ptr<driversdk::DriverMessageClient> bus_;
};

}  // namespace corelink

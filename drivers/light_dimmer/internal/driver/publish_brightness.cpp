/*
 * Turns one brightness value into three reports to the core and, for a value users set, a message
 * to the other drivers. Each report's text is built on its own, so one that cannot be built or
 * sent does not hold back the next. The stored brightness is neither read nor changed here: the
 * value comes in as an argument, and the message loop stores it before calling. No lock is taken.
 */
#include <chrono>
#include <string>

#include "driver/driver.hpp"
#include "driversdk/json.hpp"

namespace driver {

namespace json = driversdk::json;
using driversdk::Context;
using driversdk::Result;

namespace {

constexpr std::string_view kEventType = "BRIGHTNESS_CHANGED";
constexpr std::string_view kSeverity = "INFO";
constexpr std::string_view kVariableKey = "brightness";
constexpr std::string_view kQuality = "GOOD";
// Also one of the types handleDriverMessage accepts, so the two spellings must stay the same.
constexpr std::string_view kAnnouncementType = "dimming.changed";

// Callers pass clamped, finite values; a value that cannot be written as JSON
// is not reported at all rather than reported as an empty text.
std::optional<std::string> ObjectText(json::Object o) {
  auto text = json::Marshal(json::Value(std::move(o)));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Gives the bare number, as the variable update carries no object around its value.
std::optional<std::string> NumberText(double v) {
  std::string out;
  if (!json::AppendNumber(out, v)) return std::nullopt;
  return out;
}

}  // namespace

Result<void> LightDimmerDriver::publishBrightness(const Context& ctx, double v,
                                                  const driversdk::Source& source) {
  // Both are dereferenced unchecked, so Init must have stored them before the first report.
  driversdk::Publisher& publisher = *deps.Publisher;
  driversdk::Clock& clock = *deps.Clock;

  if (auto state = ObjectText({{"brightness", v}})) {
    (void)publisher.PublishState(ctx, driversdk::StateUpdate{
                                          .DeviceID = deviceID,
                                          .State = std::move(*state),
                                          .At = clock.Now(),
                                      });
  }

  // The source travels inside the payload here, whereas the variable update has a field for it and
  // the state update carries none. The clock is read anew for each report, so the three times may
  // differ slightly.
  if (auto payload = ObjectText({{"brightness", v}, {"source", source}})) {
    (void)publisher.PublishEvent(ctx, driversdk::DeviceEvent{
                                          .DeviceID = deviceID,
                                          .Type = std::string(kEventType),
                                          .Payload = std::move(*payload),
                                          .Severity = std::string(kSeverity),
                                          .At = clock.Now(),
                                      });
  }

  if (auto value = NumberText(v)) {
    (void)publisher.PublishVariable(ctx, driversdk::VariableUpdate{
                                             .DeviceID = deviceID,
                                             .Key = std::string(kVariableKey),
                                             .Value = std::move(*value),
                                             .Quality = std::string(kQuality),
                                             .Source = source,
                                             .At = clock.Now(),
                                         });
  }

  // Only values users set in the core are announced; values taken from other
  // drivers' messages never go back onto the bus.
  if (source != kSourceUser || !link_) return {};
  // For 40 on device "lamp" the members are device_id "lamp", endpoint_key "brightness" and value
  // 40. PayloadValue looks for value first, so a receiver using it gets the 40.
  auto announcement = ObjectText(
      {{"device_id", deviceID}, {"endpoint_key", std::string(kVariableKey)}, {"value", v}});
  if (!announcement) return {};
  // When this message comes back on the bus, handleDriverMessage drops it by its sender, which
  // keeps the dimmer from adopting its own announcement.
  Result<void> sent = link_->Announce(kAnnouncementType, std::move(*announcement));
  if (!sent && deps.Logger) {
    deps.Logger->Debug("driver-messages publish failed", {"err", sent.error().message()});
  }
  return {};
}

}  // namespace driver

// The driver-message loop: long-polls the bus for messages addressed to the
// dimmer and adopts the brightness that other drivers send.
#include <chrono>
#include <thread>

#include "driver/coerce.hpp"
#include "driver/deadlines.hpp"
#include "driver/driver.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"

namespace driver {

namespace json = driversdk::json;
using driversdk::Context;
using driversdk::Result;

namespace {

bool HandledType(std::string_view type) {
  return type == "dimming.changed" || type == "dimming.set";
}

// The value a payload carries: `value` if present (even null), else
// `brightness`; nothing for any payload that is not a JSON object.
std::optional<json::Value> PayloadValue(std::string_view payload) {
  auto node = json::Parse(payload);
  if (!node) return std::nullopt;
  auto decoded = json::ToValue(*node);
  if (!decoded) return std::nullopt;
  const json::Object* object = decoded->get_if<json::Object>();
  if (object == nullptr) return std::nullopt;
  if (auto it = object->find("value"); it != object->end()) return it->second;
  if (auto it = object->find("brightness"); it != object->end()) return it->second;
  return std::nullopt;
}

}  // namespace

void LightDimmerDriver::messageLoop() {
  const driversdk::WaitGroupDone done(wg);
  // The stop signal is looked at only between polls: an open poll runs until
  // the bus answers or a time limit ends it.
  BeatMessage();
  while (!stopCh.Closed()) {
    auto reply =
        link_ ? link_->PollBus(msgAfter)
              : Result<std::vector<driversdk::DriverMessage>>(driversdk::Fail("no core link"));
    BeatMessage();
    if (!reply) {
      if (deps.Logger) {
        deps.Logger->Debug("driver-messages poll failed", {"err", reply.error().message()});
      }
      // The pause is not cut short by the stop signal; msgAfter stays, so the
      // next poll asks for the same messages again.
      std::this_thread::sleep_for(kPauseAfterFailure);
      BeatMessage();
      continue;
    }
    for (driversdk::DriverMessage& m : *reply) {
      // Raised before handling, for ignored messages too, so a refused
      // message is not asked for again.
      if (m.ID > msgAfter) msgAfter = m.ID;
      handleDriverMessage(m);
      BeatMessage();
    }
  }
}

void LightDimmerDriver::handleDriverMessage(const driversdk::DriverMessage& m) {
  if (!HandledType(m.Type)) return;
  // The dimmer's own announcements, and those of any process under the same
  // driver id, come back on the bus.
  if (driversdk::EqualFold(driversdk::TrimSpace(m.SourceDriver), kBusDriverID)) return;

  const std::optional<json::Value> value = PayloadValue(m.Payload);
  if (!value) return;
  const auto [number, ok] = coerceNumber(*value);
  if (!ok) return;

  // No comparison with the current value: an accepted message is stored and
  // reported even when it changes nothing.
  const double v = clamp01To100(number);
  StoreBrightness(v);
  (void)publishBrightness(Context::Background(), v, std::string(kSourceDriver));
}

}  // namespace driver

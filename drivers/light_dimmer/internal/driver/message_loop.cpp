// The driver-message loop: long-polls the bus for messages addressed to the
// dimmer and adopts the brightness that other drivers send.
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "driver/coerce.hpp"
#include "driver/deadlines.hpp"
#include "driver/driver.hpp"
#include "driversdk/heap_trim.hpp"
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

// The members of a payload that can carry the brightness.
constexpr std::string_view kValueMembers[] = {"value", "brightness"};

// The value a payload carries: `value` if present (even null), else
// `brightness`; nothing for any payload that is not a JSON object, and for
// one with a number beyond the range of a double anywhere in it. Of the
// payload only those two members are built (a large payload costs no more
// than its text), and of a repeated name the last counts; a container
// standing there comes out empty, which no brightness is made of anyway.
std::optional<json::Value> PayloadValue(std::string_view payload) {
  auto node =
      json::Parse(payload, {.depth = 1, .members = kValueMembers, .numbersAsDoubles = true});
  if (!node || node->kind != json::Node::Kind::Object) return std::nullopt;
  const json::Node* value = nullptr;
  const json::Node* brightness = nullptr;
  for (const json::Member& m : node->members) {
    if (m.name == "value") value = &m.value;
    if (m.name == "brightness") brightness = &m.value;
  }
  const json::Node* taken = value != nullptr ? value : brightness;
  if (taken == nullptr) return std::nullopt;
  auto decoded = json::ToValue(*taken);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

void LightDimmerDriver::messageLoop() {
  const driversdk::WaitGroupDone done(wg);
  // A large reply leaves its memory in the heap once it is freed; the
  // trimmer gives it back after the turn that grew the process.
  driversdk::HeapTrimmer trimmer;
  // The stop signal is looked at only between polls: an open poll runs until
  // the bus answers or a time limit ends it.
  BeatMessage();
  while (!stopCh.Closed()) {
    bool failed = false;
    {
      auto reply =
          link_ ? link_->PollBus(msgAfter)
                : Result<std::vector<driversdk::DriverMessage>>(driversdk::Fail("no core link"));
      BeatMessage();
      if (!reply) {
        if (deps.Logger) {
          // The line's values are the one copy of the error's text left while
          // it is written: a refusal carries its body, which may be large.
          driversdk::LogValues kv;
          kv.reserve(2);
          kv.emplace_back("err");
          kv.emplace_back(std::string(reply.error().message()));
          reply = std::vector<driversdk::DriverMessage>{};
          deps.Logger->Debug("driver-messages poll failed", std::move(kv));
        }
        failed = true;
      } else {
        for (driversdk::DriverMessage& m : *reply) {
          // Raised before handling, for ignored messages too, so a refused
          // message is not asked for again.
          if (m.ID > msgAfter) msgAfter = m.ID;
          handleDriverMessage(m);
          BeatMessage();
        }
      }
    }
    // The reply, or the error with the refusal's body, is freed by now.
    trimmer.AfterBurst();
    if (failed) {
      // The pause is not cut short by the stop signal; msgAfter stays, so the
      // next poll asks for the same messages again.
      std::this_thread::sleep_for(kPauseAfterFailure);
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

// The handling of bus messages up to the adopted value, on a driver whose
// Publisher records what it is given and whose Logger drops every line.
//
// The input is either a poll reply's body (decoded as the driver's message
// loop decodes it, every message handled in order) or, when it does not
// decode, one message spelled as type NUL sender NUL payload.
//
// Properties, message by message:
// - a message of another type, or from the dimmer's own driver id, reports
//   nothing; a message that reports nothing leaves the brightness as it was;
// - an adopted value is reported once as state, event and variable (source
//   DRIVER, nothing announced), lies in 0..100 and is the driver's brightness.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/driver.hpp"
#include "driversdk/driver_messages.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"

namespace json = driversdk::json;
using driversdk::Context;
using driversdk::Result;

namespace {

struct Reports {
  std::vector<std::string> states, events, variables;
  std::vector<std::string> variableSources;
  int other = 0;

  std::size_t Count() const { return states.size() + events.size() + variables.size() + other; }
};

class RecordingPublisher final : public driversdk::Publisher {
 public:
  explicit RecordingPublisher(Reports& r) : r_(r) {}
  Result<void> PublishEvent(const Context&, driversdk::DeviceEvent e) override {
    r_.events.push_back(std::move(e.Payload));
    return {};
  }
  Result<void> PublishState(const Context&, driversdk::StateUpdate s) override {
    r_.states.push_back(std::move(s.State));
    return {};
  }
  Result<void> PublishVariable(const Context&, driversdk::VariableUpdate v) override {
    r_.variables.push_back(std::move(v.Value));
    r_.variableSources.push_back(std::move(v.Source));
    return {};
  }
  Result<void> UpsertDevice(const Context&, driversdk::DeviceDescriptor) override {
    ++r_.other;
    return {};
  }
  Result<void> UpsertEndpoints(const Context&, std::string,
                               std::vector<driversdk::Endpoint>) override {
    ++r_.other;
    return {};
  }
  Result<void> UpsertVariables(const Context&, std::string,
                               std::vector<driversdk::Variable>) override {
    ++r_.other;
    return {};
  }

 private:
  Reports& r_;
};

class DroppingLogger final : public driversdk::Logger {
 public:
  void Debug(std::string_view, driversdk::LogValues) override {}
  void Error(std::string_view, driversdk::LogValues) override {}
  void Info(std::string_view, driversdk::LogValues) override {}
  void Warn(std::string_view, driversdk::LogValues) override {}
};

class FixedClock final : public driversdk::Clock {
 public:
  driversdk::TimePoint Now() override { return driversdk::TimePoint{}; }
};

std::vector<driversdk::DriverMessage> MessagesOf(std::string_view input) {
  if (auto reply = driversdk::DecodePollReply(input)) return std::move(reply->Messages);
  const std::vector<std::string> parts = fuzz::SplitAtNul(input);
  driversdk::DriverMessage m;
  m.Type = parts[0];
  if (parts.size() > 1) m.SourceDriver = parts[1];
  if (parts.size() > 2) m.Payload = parts[2];
  return {std::move(m)};
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reports reports;
  driver::LightDimmerDriver d("device-1", nullptr);
  driversdk::Dependencies deps{std::make_shared<RecordingPublisher>(reports),
                               std::make_shared<DroppingLogger>(), std::make_shared<FixedClock>()};
  FUZZ_CHECK(d.Init(Context::Background(), deps, driversdk::JSONConfig()).has_value(),
             "Init never fails");
  FUZZ_CHECK(d.currentBrightness() == 100, "no configuration: brightness 100");

  for (driversdk::DriverMessage& m : MessagesOf(fuzz::AsText(data, size))) {
    const bool handledType = m.Type == "dimming.set" || m.Type == "dimming.changed";
    const bool own = driversdk::EqualFold(driversdk::TrimSpace(m.SourceDriver), "light_dimmer");
    const double before = d.currentBrightness();
    const std::size_t reported = reports.Count();

    d.handleDriverMessage(std::move(m));

    if (reports.Count() == reported) {
      FUZZ_CHECK(SameBits(d.currentBrightness(), before), "no report, no change");
      continue;
    }
    FUZZ_CHECK(handledType && !own, "only other drivers' dimming messages are adopted");
    FUZZ_CHECK(reports.Count() == reported + 3 && reports.states.size() == reports.events.size() &&
                   reports.events.size() == reports.variables.size(),
               "one state, one event and one variable per adopted value");

    const std::string& text = reports.variables.back();
    auto node = json::Parse(text);
    FUZZ_CHECK(node && node->kind == json::Node::Kind::Number, "the variable is a bare number");
    auto value = json::ToDouble(*node);
    FUZZ_CHECK(value.has_value(), "the variable reads back");
    FUZZ_CHECK(*value >= 0 && *value <= 100, "an adopted value lies in 0..100");
    FUZZ_CHECK(SameBits(*value, d.currentBrightness()),
               "the brightness is the value just reported");
    FUZZ_CHECK(reports.variableSources.back() == "DRIVER", "adopted values have source DRIVER");
    FUZZ_CHECK(reports.states.back() == "{\"brightness\":" + text + "}",
               "the state carries the same value");
    FUZZ_CHECK(reports.events.back() == "{\"brightness\":" + text + ",\"source\":\"DRIVER\"}",
               "the event carries the same value");
  }
  return 0;
}

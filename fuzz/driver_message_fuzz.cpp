// The handling of bus messages up to the adopted value, on a driver wired to
// the test kit's fakes (the Publisher records what it is given).
//
// The input is either a poll reply's body (decoded as the driver's message
// loop decodes it, every message handled in order) or, when it does not
// decode, one message spelled as type NUL sender NUL payload.
//
// Properties, message by message:
// - a message of another type, or from the dimmer's own driver id, reports
//   nothing; a message that reports nothing leaves the brightness as it was;
// - an adopted value is reported once as state, event and variable (source
//   DRIVER, nothing announced), lies in 0..100 and is the driver's brightness;
// - a dimming message of another driver is adopted exactly when the reading
//   of its payload's whole parse tree gives a number (testkit/whole_tree.hpp),
//   and then with that number, clamped.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/coerce.hpp"
#include "driver/driver.hpp"
#include "driversdk/driver_messages.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"
#include "testkit/fakes.hpp"
#include "testkit/whole_tree.hpp"

namespace json = driversdk::json;
using driversdk::Context;

namespace {

// The reports of each kind, in order, as texts.
std::vector<std::string> Texts(const std::vector<testkit::Report>& reports,
                               testkit::Report::Kind kind) {
  std::vector<std::string> texts;
  for (const testkit::Report& r : reports) {
    if (r.kind == kind) texts.push_back(r.text);
  }
  return texts;
}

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
  auto publisher = std::make_shared<testkit::FakePublisher>();
  driver::LightDimmerDriver d("device-1", nullptr);
  driversdk::Dependencies deps{publisher, std::make_shared<testkit::FakeLogger>(),
                               std::make_shared<testkit::FakeClock>()};
  FUZZ_CHECK(d.Init(Context::Background(), deps, driversdk::JSONConfig()).has_value(),
             "Init never fails");
  FUZZ_CHECK(d.currentBrightness() == 100, "no configuration: brightness 100");

  for (driversdk::DriverMessage& m : MessagesOf(fuzz::AsText(data, size))) {
    const bool handledType = m.Type == "dimming.set" || m.Type == "dimming.changed";
    const bool own = driversdk::EqualFold(driversdk::TrimSpace(m.SourceDriver), "light_dimmer");
    const double before = d.currentBrightness();
    const std::size_t reported = publisher->Reports().size();
    const auto plain = testkit::WholeTreePayloadValue(m.Payload);
    const auto [number, isNumber] =
        plain ? driver::coerceNumber(*plain) : std::pair<double, bool>{0, false};
    const bool adopt = handledType && !own && isNumber;

    d.handleDriverMessage(std::move(m));

    const std::vector<testkit::Report> reports = publisher->Reports();
    FUZZ_CHECK((reports.size() != reported) == adopt,
               "adopted exactly when the payload's whole tree gives a number");
    if (reports.size() == reported) {
      FUZZ_CHECK(SameBits(d.currentBrightness(), before), "no report, no change");
      continue;
    }
    FUZZ_CHECK(SameBits(d.currentBrightness(), driver::clamp01To100(number)),
               "the value adopted is the whole tree's, clamped");
    FUZZ_CHECK(handledType && !own, "only other drivers' dimming messages are adopted");
    const auto states = Texts(reports, testkit::Report::Kind::State);
    const auto events = Texts(reports, testkit::Report::Kind::Event);
    const auto variables = Texts(reports, testkit::Report::Kind::Variable);
    FUZZ_CHECK(reports.size() == reported + 3 && states.size() == events.size() &&
                   events.size() == variables.size(),
               "one state, one event and one variable per adopted value");

    const std::string& text = variables.back();
    auto node = json::Parse(text);
    FUZZ_CHECK(node && node->kind == json::Node::Kind::Number, "the variable is a bare number");
    auto value = json::ToDouble(*node);
    FUZZ_CHECK(value.has_value(), "the variable reads back");
    FUZZ_CHECK(*value >= 0 && *value <= 100, "an adopted value lies in 0..100");
    FUZZ_CHECK(SameBits(*value, d.currentBrightness()),
               "the brightness is the value just reported");
    FUZZ_CHECK(publisher->Variables().back().source == "DRIVER",
               "adopted values have source DRIVER");
    FUZZ_CHECK(states.back() == "{\"brightness\":" + text + "}",
               "the state carries the same value");
    FUZZ_CHECK(events.back() == "{\"brightness\":" + text + ",\"source\":\"DRIVER\"}",
               "the event carries the same value");
  }
  return 0;
}

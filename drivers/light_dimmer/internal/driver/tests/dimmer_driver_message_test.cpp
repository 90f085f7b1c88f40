/*
 * Runs each row of a table of bus messages through handleDriverMessage on a fresh driver and
 * checks whether the message changes the brightness or is ignored. Rows with a plain type and
 * sender are judged twice: the expected number is first compared with what a whole-tree parse of
 * the same payload gives, then with the driver's own brightness and reports. An ignored message
 * must leave the initial brightness in place and report nothing. Neither outcome may announce on
 * the bus or write a log line.
 */
#include <gtest/gtest.h>

#include <memory>

#include "driver/coerce.hpp"
#include "driversdk/driver_messages.hpp"
#include "support/fake_core_link.hpp"
#include "support/harness.hpp"
#include "testkit/whole_tree.hpp"

namespace driver {
namespace {

// Must stay equal to the initial_brightness in the harness config below, since ignored rows are
// compared with it.
constexpr double kInitial = 33;

// One message and its outcome. `want` holds the brightness after clamping, so a payload value of
// 120 has 100 here.
struct MessageCase {
  const char* name;
  std::string type;
  std::string sender;
  std::string payload;
  std::optional<double> want;  // nullopt: ignored
  // Defaulted so that rows can leave it out; the one row that sets it shows that a message meant
  // for another driver is still handled.
  std::string target = "";
};

TEST(HandleDriverMessage, Table) {
  // The type must match exactly, while the driver's own name as sender is recognised despite
  // capitals and surrounding blanks. `value` wins over `brightness` by being present: a null
  // `value` makes the message ignored instead of falling back to `brightness`. A defect anywhere
  // in the payload, such as 1e400 in another member, rejects the whole message even when `value`
  // is good.
  const MessageCase cases[] = {
      {"set", "dimming.set", "scene_ctl", R"({"value":55})", 55},
      {"changed", "dimming.changed", "scene_ctl", R"({"value":55})", 55},
      {"type in capitals", "Dimming.set", "scene_ctl", R"({"value":55})", std::nullopt},
      {"type with leading blank", " dimming.set", "scene_ctl", R"({"value":55})", std::nullopt},
      {"type with trailing blank", "dimming.set ", "scene_ctl", R"({"value":55})", std::nullopt},
      {"other type", "dimming.get", "scene_ctl", R"({"value":55})", std::nullopt},
      {"own sender", "dimming.set", "light_dimmer", R"({"value":55})", std::nullopt},
      {"own sender in capitals with blanks", "dimming.set", " LIGHT_DIMMER\t", R"({"value":55})",
       std::nullopt},
      {"empty sender", "dimming.set", "", R"({"value":55})", 55},
      {"other target", "dimming.set", "scene_ctl", R"({"value":55})", 55, "blinds"},
      {"other device in payload", "dimming.set", "scene_ctl",
       R"({"device_id":"other","endpoint_key":"x","value":55})", 55},
      {"value before brightness", "dimming.set", "scene_ctl", R"({"brightness":10,"value":55})",
       55},
      {"null value hides brightness", "dimming.set", "scene_ctl",
       R"({"value":null,"brightness":10})", std::nullopt},
      {"brightness only, as text", "dimming.set", "scene_ctl", R"({"brightness":"70"})", 70},
      {"value as text with blanks", "dimming.set", "scene_ctl", R"({"value":" 42 "})", 42},
      {"above range", "dimming.set", "scene_ctl", R"({"value":120})", 100},
      {"below range", "dimming.set", "scene_ctl", R"({"value":-3})", 0},
      {"NaN text", "dimming.set", "scene_ctl", R"({"value":"NaN"})", 0},
      {"word value", "dimming.set", "scene_ctl", R"({"value":"bright"})", std::nullopt},
      {"boolean value", "dimming.set", "scene_ctl", R"({"value":true})", std::nullopt},
      {"object value", "dimming.set", "scene_ctl", R"({"value":{"v":1}})", std::nullopt},
      {"neither member", "dimming.set", "scene_ctl", R"({"level":5})", std::nullopt},
      {"key in other case", "dimming.set", "scene_ctl", R"({"Value":5})", std::nullopt},
      {"null payload", "dimming.set", "scene_ctl", "null", std::nullopt},
      {"empty payload", "dimming.set", "scene_ctl", "", std::nullopt},
      {"array payload", "dimming.set", "scene_ctl", "[55]", std::nullopt},
      {"number payload", "dimming.set", "scene_ctl", "55", std::nullopt},
      {"boolean payload", "dimming.set", "scene_ctl", "true", std::nullopt},
      {"text holding an object", "dimming.set", "scene_ctl", R"("{\"value\":55}")", std::nullopt},
      {"malformed payload", "dimming.set", "scene_ctl", R"({"value":55)", std::nullopt},
      {"trailing data", "dimming.set", "scene_ctl", R"({"value":55} x)", std::nullopt},
      {"trailing blanks", "dimming.set", "scene_ctl", "{\"value\":55} \n", 55},
      {"number beyond range", "dimming.set", "scene_ctl", R"({"value":1e400})", std::nullopt},
      {"number beyond range elsewhere", "dimming.set", "scene_ctl", R"({"x":[1e400],"value":5})",
       std::nullopt},
      {"equal to current", "dimming.set", "scene_ctl", R"({"value":33})", kInitial},
      // Only `value` and `brightness` are looked into; the rest of a payload
      // is checked all the same.
      {"repeated value: the last counts", "dimming.set", "scene_ctl", R"({"value":10,"value":20})",
       20},
      {"repeated value, the last null", "dimming.set", "scene_ctl",
       R"({"value":10,"value":null,"brightness":5})", std::nullopt},
      {"value in other case beside it", "dimming.set", "scene_ctl", R"({"value":5,"VALUE":9})", 5},
      {"value as array", "dimming.set", "scene_ctl", R"({"value":[55]})", std::nullopt},
      {"brightness as object", "dimming.set", "scene_ctl", R"({"brightness":{"value":5}})",
       std::nullopt},
      {"number beyond range deep in another member", "dimming.set", "scene_ctl",
       R"({"x":{"a":[{"b":-1e999}]},"value":5})", std::nullopt},
      {"bad escape in another member", "dimming.set", "scene_ctl", R"({"x":"\q","value":5})",
       std::nullopt},
      {"control byte in another member", "dimming.set", "scene_ctl",
       "{\"x\":\"a\x01\",\"value\":5}", std::nullopt},
      {"lone surrogate in another member", "dimming.set", "scene_ctl",
       R"({"x":"\ud800","value":5})", 5},
      {"large payload", "dimming.set", "scene_ctl",
       R"({"blob":")" + std::string(4 << 20, 'x') + R"(","list":[)" + std::string(1000, '[') +
           std::string(1000, ']') + R"(],"brightness":61})",
       61},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A link to the bus is present, yet values from messages are never
    // announced.
    auto link = std::make_shared<testkit::FakeCoreLink>();
    // A new harness per row keeps reports from adding up. Start is not called, so there is no
    // initial report and all that is counted below comes from this one message.
    testkit::Harness h(R"({"initial_brightness":33})", "D", true, link);

    driversdk::DriverMessage m;
    m.ID = 1;
    m.Type = c.type;
    m.SourceDriver = c.sender;
    m.TargetDriver = c.target;
    m.Payload = c.payload;
    h.driver->handleDriverMessage(m);

    // The payload's value is the one its whole tree gives.
    if (c.type == "dimming.set" && c.sender == "scene_ctl") {
      // Only rows whose type and sender let the payload count get here. In a row such as "other
      // type" the payload does hold 55 while `want` is empty, so the comparison would fail there
      // for no good reason.
      const auto plain = testkit::WholeTreePayloadValue(c.payload);
      // Without a value from the tree, the pair stands in with ok false, so coerceNumber is never
      // given an empty optional.
      const auto [number, ok] = plain ? coerceNumber(*plain) : std::pair<double, bool>{0, false};
      EXPECT_EQ(ok, c.want.has_value());
      if (ok && c.want) {
        // The coerced number is still unclamped: 120 becomes 100 and -3 becomes 0 only here. The
        // text "NaN" also passes as a number and ends at 0.
        EXPECT_EQ(clamp01To100(number), *c.want);
      }
    }

    const auto variables = h.publisher->Variables();
    if (c.want) {
      EXPECT_EQ(h.driver->currentBrightness(), *c.want);
      // For the "equal to current" row this is the check that tells handled from ignored, as the
      // brightness is 33 either way. It is an ASSERT because the next line indexes the list.
      ASSERT_EQ(variables.size(), 1u);
      EXPECT_EQ(variables[0].source, "DRIVER");
      // One handled message gives one state, one event and one variable report.
      EXPECT_EQ(h.publisher->Reports().size(), 3u);
    } else {
      EXPECT_EQ(h.driver->currentBrightness(), kInitial);
      EXPECT_TRUE(variables.empty());
    }
    EXPECT_TRUE(link->State().announcements.empty());
    // The harness has a logger here, so an empty list means that even malformed payloads are
    // dropped without a log line.
    EXPECT_TRUE(h.logger->Lines().empty());
  }
}

}  // namespace
}  // namespace driver

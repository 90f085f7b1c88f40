/*
 * Checks how the configuration text becomes the starting brightness, at two levels. Through a
 * whole driver built by the harness, the result is defaulted and clamped; through DecodeConfig
 * alone, it is the raw optional value. The second level shows the difference between absent and
 * zero that the default of 100 depends on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "driver/config.hpp"
#include "support/harness.hpp"
#include "testkit/result_matchers.hpp"

namespace driver {
namespace {

using driversdk::ErrorCode;
using testkit::ErrorIs;

// Absent falls back to 100; present-with-0 (a value of the wrong kind) gives
// 0; a number is clamped.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Text that does not parse, or whose root is not an object, counts as absent and gives 100, not an
// error. The member name matches in any case, and a repeated member takes the later value, so 30
// followed by null ends at 100.
TEST(InitialBrightness, FromConfiguration) {
  struct Case {
    std::string config;
    double want;
  };
  // In the depth rows the root object is one level itself: 9999 arrays make 10000 levels and still
  // parse, 10000 arrays make 10001 and the whole text is rejected, losing the 30 that came before
  // them.
  const Case cases[] = {
      {"", 100},
      {"   ", 100},
      {"{}", 100},
      {"{\"initial_brightness\":null}", 100},
      {"not json", 100},
      {"{\"initial_brightness\":", 100},
      {"[1,2]", 100},
      {"7", 100},
      {"null", 100},
      {"{\"initial_brightness\":150}", 100},
      {"{\"initial_brightness\":-20}", 0},
      {"{\"initial_brightness\":42.5}", 42.5},
      {"{\"initial_brightness\":0}", 0},
      {"{\"initial_brightness\":\"50\"}", 0},
      {"{\"initial_brightness\":true}", 0},
      {"{\"initial_brightness\":[]}", 0},
      {"{\"initial_brightness\":{}}", 0},
      {"{\"initial_brightness\":1e400}", 0},
      {"{\"initial_brightness\":1e-400}", 0},
      {"{\"INITIAL_BRIGHTNESS\":30}", 30},
      {"{\"Initial_Brightness\":30}", 30},
      {"{\"initial_brightness\":30,\"other\":\"x\"}", 30},
      {"{\"initial_brightness\":30,\"initial_brightness\":null}", 100},
      {" {\"initial_brightness\":30} ", 30},
      // Other members may nest deep: the file may nest 10000 levels in all.
      {"{\"deep\":" + nestedArrays(600) + ",\"initial_brightness\":30}", 30},
      {"{\"initial_brightness\":30,\"deep\":" + nestedArrays(9999) + "}", 30},
      {"{\"initial_brightness\":30,\"deep\":" + nestedArrays(10000) + "}", 100},
  };
  // The driver is never started: the brightness must already be set once it is constructed.
  for (const Case& c : cases) {
    testkit::Harness h(c.config);
    // Cut to 40 characters because the deepest rows hold about 20000 brackets.
    EXPECT_EQ(h.driver->currentBrightness(), c.want) << c.config.substr(0, 40);
  }
}

// 250 stays 250 here, so the clamp to 100 comes after decoding. The text "0" gives 0.0 as a value
// of the wrong kind, not by being parsed: "50" gives 0 in the table above.
TEST(DecodeConfig, TellsAbsentFromZero) {
  struct Case {
    const char* config;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {"{\"initial_brightness\":null}", std::nullopt},
      {"{\"initial_brightness\":0}", 0.0},
      {"{\"initial_brightness\":\"0\"}", 0.0},
      {"{\"initial_brightness\":250}", 250.0},
  };
  for (const Case& c : cases) {
    // A fresh Config for each row, so no value is left over from the row before.
    Config cfg;
    (void)DecodeConfig(driversdk::JSONConfig(c.config), cfg);
    EXPECT_EQ(cfg.InitialBrightness, c.want) << c.config;
  }
}

// The error comes with the optional left unset, which is why an empty configuration can still
// start the driver at 100.
TEST(DecodeConfig, ReportsEmptyConfiguration) {
  Config cfg;
  const auto r = DecodeConfig(driversdk::JSONConfig(""), cfg);
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "empty config"));
  EXPECT_FALSE(cfg.InitialBrightness.has_value());
}

}  // namespace
}  // namespace driver

#include "driver/config.hpp"

#include <array>

#include "driversdk/json.hpp"

namespace driver {

namespace json = driversdk::json;

namespace {

// null: absent. A number: that number. Any other kind, or a number beyond the
// range of a double: present with 0, and the mismatch is reported.
driversdk::Result<void> SetInitialBrightness(const json::Node& n, Config& cfg) {
  if (n.kind == json::Node::Kind::Null) {
    cfg.InitialBrightness.reset();
    return {};
  }
  auto number = json::ToDouble(n);
  if (!number) {
    cfg.InitialBrightness = 0.0;
    return driversdk::Fail(number.error());
  }
  cfg.InitialBrightness = *number;
  return {};
}

}  // namespace

driversdk::Result<void> DecodeConfig(const driversdk::JSONConfig& raw, Config& cfg) {
  const std::array fields{json::Field{
      "initial_brightness", [&cfg](const json::Node& n) { return SetInitialBrightness(n, cfg); }}};
  return raw.Decode(fields);
}

}  // namespace driver

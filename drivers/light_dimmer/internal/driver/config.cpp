#include "driver/config.hpp"

#include <array>

#include "driversdk/json.hpp"

namespace driver {

namespace json = driversdk::json;

driversdk::Result<void> DecodeConfig(const driversdk::JSONConfig& raw, Config& cfg) {
  const std::array fields{json::Field{
      "initial_brightness",
      [&cfg](const json::Node& n) -> driversdk::Result<void> {
        if (n.kind == json::Node::Kind::Null) {
          cfg.InitialBrightness.reset();
          return {};
        }
        // A value of the wrong kind still marks the member as present.
        auto number = json::ToDouble(n);
        if (!number) {
          cfg.InitialBrightness = 0.0;
          return driversdk::Fail(number.error());
        }
        cfg.InitialBrightness = *number;
        return {};
      }}};
  return raw.Decode(fields);
}

}  // namespace driver

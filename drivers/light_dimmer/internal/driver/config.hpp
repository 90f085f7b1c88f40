// The dimmer's configuration record and how it is read from a JSONConfig.
#pragma once

#include <optional>

#include "driversdk/config.hpp"
#include "driversdk/error.hpp"

namespace driver {

struct Config {
  // Absent is distinct from 0.
  std::optional<double> InitialBrightness;
};

// Fills `cfg` from the configuration's JSON object. The member
// `initial_brightness` (matched exactly, else regardless of letter case):
// a number within the range of a double sets it; null leaves it absent; any
// other kind, or a number beyond the range of a double, marks it present
// with 0. Returns the decoder's result; whatever was set before a failure
// stays set.
[[nodiscard]] driversdk::Result<void> DecodeConfig(const driversdk::JSONConfig& raw, Config& cfg);

}  // namespace driver

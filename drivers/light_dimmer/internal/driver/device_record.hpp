// Reading the desired brightness out of the core's device record.
#pragma once

#include <optional>
#include <string_view>

#include "driversdk/error.hpp"

namespace driver {

// Decodes the first JSON value of `body` as a device record (an object, or
// null) and returns the desired brightness it holds: meta_json -> controls ->
// brightness when controls is an object, else meta_json -> variables ->
// brightness when that is an object. The value is coerced to a number but not
// clamped. nullopt when the record holds no usable value; an error when the
// body does not decode (empty, malformed, a top-level value or meta_json of
// the wrong type, a number beyond the range of a double inside meta_json).
[[nodiscard]] driversdk::Result<std::optional<double>> DesiredBrightness(std::string_view body);

}  // namespace driver

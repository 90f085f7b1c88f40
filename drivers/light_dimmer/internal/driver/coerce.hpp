// Turning decoded values into brightness numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "driversdk/json.hpp"

namespace driver {

// A JSON number kept as its literal text, as a decoder that does not convert
// numbers hands it over.
struct NumberLiteral {
  std::string text;
};

// One generic value as a JSON decoder (or another source) produces it.
using GenericValue = std::variant<driversdk::json::Value, float, std::int64_t, std::int32_t,
                                  std::uint64_t, NumberLiteral>;

// Not-a-number and both infinities give 0; below 0 gives 0; above 100 gives
// 100; anything else (0, 100 and negative zero included) is returned as is.
double clamp01To100(double v);

// The value as a double, and whether it was a number at all: doubles, floats,
// 64- and 32-bit signed integers, number literals (parsed as they are) and
// texts (trimmed, then parsed) count; everything else gives {0, false}.
std::pair<double, bool> coerceNumber(const GenericValue& v);

// What coerceNumber makes of a text: trimmed, then parsed.
std::pair<double, bool> CoerceText(std::string_view text);

}  // namespace driver

/*
 * Turns a decoded value into a double paired with whether it was a number, choosing the conversion
 * by the variant's alternative. Texts and literals end in the same parser, texts being trimmed
 * first. Range is not checked here: 250 comes back as 250 until the caller applies clamp01To100.
 */
#include "driver/coerce.hpp"

#include <cmath>
#include <optional>

#include "driversdk/text.hpp"

namespace driver {

namespace {

std::pair<double, bool> FromLiteral(std::string_view text) {
  const std::optional<double> parsed = driversdk::ParseFloatLiteral(text);
  if (!parsed) return {0, false};
  return {*parsed, true};
}

std::pair<double, bool> FromJSON(const driversdk::json::Value& v) {
  if (const auto* d = v.get_if<double>()) return {*d, true};
  if (const auto* s = v.get_if<std::string>()) return CoerceText(*s);
  return {0, false};
}

struct Coerce {
  std::pair<double, bool> operator()(const driversdk::json::Value& v) const { return FromJSON(v); }
  std::pair<double, bool> operator()(float f) const { return {static_cast<double>(f), true}; }
  std::pair<double, bool> operator()(std::int64_t i) const {
    // Beyond 2^53 the cast may round: 9007199254740993 becomes 9007199254740992.
    return {static_cast<double>(i), true};
  }
  std::pair<double, bool> operator()(std::int32_t i) const {
    return {static_cast<double>(i), true};
  }
  // Unsigned integers are not taken as brightness numbers.
  std::pair<double, bool> operator()(std::uint64_t) const { return {0, false}; }
  // A literal from the decoder is parsed exactly as it stands.
  std::pair<double, bool> operator()(const NumberLiteral& n) const { return FromLiteral(n.text); }
};

}  // namespace

double clamp01To100(double v) {
  // Tested first because NaN fails both comparisons below and would be returned; positive infinity
  // thus gives 0, not 100.
  if (std::isnan(v) || std::isinf(v)) return 0;
  if (v < 0) return 0;
  if (v > 100) return 100;
  return v;
}

std::pair<double, bool> coerceNumber(const GenericValue& v) { return std::visit(Coerce{}, v); }

std::pair<double, bool> CoerceText(std::string_view text) {
  return FromLiteral(driversdk::TrimSpace(text));
}

}  // namespace driver

/*
 * Pins down two functions as tables of input and expected output: clamp01To100, which brings a
 * double into 0 to 100, and coerceNumber, which turns a JSON value, a native number or a number
 * literal into a double plus a success flag. Each row carries its input into the failure message,
 * so one run lists every row that broke. The cases share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/coerce.hpp"

namespace driver {
namespace {

namespace json = driversdk::json;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finite values go to the nearer bound, but infinity does not count as a large number: 1e300 gives
// 100 while +Infinity gives 0, the same as NaN.
TEST(Clamp01To100, MapsIntoRange) {
  struct Case {
    double in;
    double want;
  };
  // 1e-7 and 42.5 must come back exactly, so in-range values are neither rounded nor snapped to a
  // bound.
  const Case cases[] = {
      {kNaN, 0}, {kInf, 0},    {-kInf, 0},  {-0.001, 0},  {100.0001, 100}, {100, 100},
      {0, 0},    {42.5, 42.5}, {-1e300, 0}, {1e300, 100}, {1e-7, 1e-7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp01To100(c.in), c.want) << c.in;
  }
}

// A zero passes through with its sign instead of being replaced by the lower bound.
TEST(Clamp01To100, KeepsNegativeZero) {
  const double out = clamp01To100(-0.0);
  EXPECT_EQ(out, 0);
  // Needed beside the equality check because -0.0 == 0 holds for both signs.
  EXPECT_TRUE(std::signbit(out));
}

// The input is a GenericValue, so one table can mix JSON values, native numbers and NumberLiteral.
struct CoerceCase {
  const char* name;
  GenericValue in;
  bool ok;
  double want;  // compared only when ok; NaN means "is NaN"
};

// Text is trimmed, also of Unicode blanks, and may use underscores between digits or after 0x. Hex
// needs a binary exponent: 0x1p4 is 1 * 2^4 = 16 and 0X1.8P1 is 1.5 * 2 = 3, while 0x10 is
// refused. A NumberLiteral is not trimmed. Too large a number fails, but too small a one succeeds
// as 0. The int64 row is 2^53 + 1, which a double cannot hold, so it becomes 2^53.
TEST(CoerceNumber, Table) {
  const CoerceCase cases[] = {
      {"double", json::Value(42.5), true, 42.5},
      {"text with blanks", json::Value(" 42 "), true, 42},
      {"text with tab and line feed", json::Value("\t7\n"), true, 7},
      {"text with no-break space", json::Value("\u00a042\u3000"), true, 42},
      {"underscore between digits", json::Value("4_2"), true, 42},
      {"underscore in thousands", json::Value("1_000.5"), true, 1000.5},
      {"underscore after 0x", json::Value("0x_1p4"), true, 16},
      {"hex with exponent", json::Value("0x1p4"), true, 16},
      {"hex fraction", json::Value("0X1.8P1"), true, 3},
      {"leading point", json::Value(".5"), true, 0.5},
      {"trailing point", json::Value("1."), true, 1},
      {"signed exponent", json::Value("+2.5e-1"), true, 0.25},
      {"Infinity", json::Value("Infinity"), true, kInf},
      {"-inf", json::Value("-inf"), true, -kInf},
      {"+INF", json::Value("+INF"), true, kInf},
      {"nan", json::Value("nan"), true, kNaN},
      {"NaN", json::Value("NaN"), true, kNaN},
      {"underflow", json::Value("1e-400"), true, 0},
      {"signed nan", json::Value("-nan"), false, 0},
      {"trailing letters", json::Value("42abc"), false, 0},
      {"trailing underscore", json::Value("42_"), false, 0},
      {"leading underscore", json::Value("_42"), false, 0},
      {"double underscore", json::Value("4__2"), false, 0},
      {"underscore by point", json::Value("4_.2"), false, 0},
      {"empty text", json::Value(""), false, 0},
      {"blank text", json::Value("   "), false, 0},
      {"overflow", json::Value("1e400"), false, 0},
      {"comma as point", json::Value("1,5"), false, 0},
      {"point alone", json::Value("."), false, 0},
      {"exponent alone", json::Value("e5"), false, 0},
      {"hex without exponent", json::Value("0x10"), false, 0},
      {"two points", json::Value("1.2.3"), false, 0},
      {"inner blank", json::Value("4 2"), false, 0},
      {"word", json::Value("bright"), false, 0},
      {"boolean", json::Value(true), false, 0},
      {"null", json::Value(nullptr), false, 0},
      {"object", json::Value(json::Object{{"brightness", 5.0}}), false, 0},
      {"array", json::Value(json::Array{json::Value(5.0)}), false, 0},
      {"float", 1.5f, true, 1.5},
      {"int64 rounds to nearest", std::int64_t{9007199254740993}, true, 9007199254740992.0},
      {"int32", std::int32_t{-7}, true, -7},
      {"uint64", std::uint64_t{5}, false, 0},
      {"literal", NumberLiteral{"42"}, true, 42},
      {"literal negative zero", NumberLiteral{"-0"}, true, -0.0},
      {"literal is not trimmed", NumberLiteral{" 42"}, false, 0},
      {"literal overflow", NumberLiteral{"1e400"}, false, 0},
  };
  for (const CoerceCase& c : cases) {
    const auto [got, ok] = coerceNumber(c.in);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      // A refused input must also yield 0, so the number is defined even when the flag is false.
      EXPECT_EQ(got, 0) << c.name;
    } else if (std::isnan(c.want)) {
      // NaN never equals itself, so EXPECT_EQ would fail here even on the right result.
      EXPECT_TRUE(std::isnan(got)) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace driver

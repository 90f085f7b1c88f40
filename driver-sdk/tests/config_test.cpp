/*
 * Checks how JSONConfig decodes raw text into bound fields, and how NormalizeLegacyFields
 * reconciles an Endpoint's two type members. The decoding tests go through DecodeSample, whose
 * Sample starts with marker values, so a member the decoder left alone can be told from one it
 * wrote.
 */
#include "driversdk/config.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "driversdk/types.hpp"
#include "testkit/result_matchers.hpp"

namespace driversdk {
namespace {

using testkit::ErrorIs;

struct Sample {
  std::string name = "unchanged";
  std::int64_t count = -1;
};

Result<void> DecodeSample(std::string raw, Sample& s) {
  const json::Field fields[] = {json::StringField("name", s.name),
                                json::Int64Field("count", s.count)};
  return JSONConfig(std::move(raw)).Decode(fields);
}

TEST(JSONConfig, EmptyBytesAreEmptyConfigAndTouchNothing) {
  Sample s;
  auto r = DecodeSample("", s);
  // Empty input is reported as an error with a text of its own, not as a success without members.
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "empty config"));
  EXPECT_EQ(s.name, "unchanged");
  EXPECT_EQ(s.count, -1);
}

TEST(JSONConfig, BlanksReachTheReader) {
  Sample s;
  auto r = DecodeSample("   ", s);
  // Blanks must fail with some other message, which shows that the input is not trimmed before the
  // check for emptiness.
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, ::testing::Ne("empty config")));
}

TEST(JSONConfig, DecodesByExactThenFoldedName) {
  struct Case {
    const char* raw;
    std::string name;
    std::int64_t count;
  };
  // A null document succeeds and writes nothing, and unknown members such as "other" are skipped.
  const Case cases[] = {
      {"null", "unchanged", -1},
      {R"({"other": 1, "name": "a"})", "a", -1},
      {R"({"NAME": "caps", "Count": 3})", "caps", 3},
      // A folded match does not win over a later exact one, nor the reverse:
      // members apply in order.
      {R"({"name": "exact", "NAME": "later"})", "later", -1},
      {R"( { "count" : 7 } )", "unchanged", 7},
  };
  for (const Case& c : cases) {
    Sample s;
    ASSERT_TRUE(DecodeSample(c.raw, s)) << c.raw;
    EXPECT_EQ(s.name, c.name) << c.raw;
    EXPECT_EQ(s.count, c.count) << c.raw;
  }
}

TEST(JSONConfig, ReaderErrorsPassThrough) {
  // In turn: a cut-off object, two documents that are not objects, a string where a number
  // belongs, and text after a complete object.
  for (const char* raw : {"{", "[1]", "7", R"({"count": "x"})", R"({"a":1} x)"}) {
    Sample s;
    EXPECT_FALSE(DecodeSample(raw, s)) << raw;
  }
}

TEST(NormalizeLegacyFields, MakesControlTypeAndTypeAgree) {
  struct Case {
    std::string controlType, type, wantControlType, wantType;
  };
  // Two differing values are both kept, and a single blank counts as set because only emptiness is
  // tested.
  const Case cases[] = {
      {"", "slider", "slider", "slider"},
      {"toggle", "", "toggle", "toggle"},
      {"a", "b", "a", "b"},
      {"", "", "", ""},
      {"", " ", " ", " "},
  };
  for (const Case& c : cases) {
    Endpoint e;
    e.ControlType = c.controlType;
    e.Type = c.type;
    NormalizeLegacyFields(&e);
    EXPECT_EQ(e.ControlType, c.wantControlType);
    EXPECT_EQ(e.Type, c.wantType);
  }
  NormalizeLegacyFields(nullptr);  // an absent endpoint is left alone
}

}  // namespace
}  // namespace driversdk

// The Result matchers: what each accepts, and the text a failing check
// shows (what was expected, and why the actual Result is not it).
#include "testkit/result_matchers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace testkit {
namespace {

using driversdk::Error;
using driversdk::ErrorCode;
using driversdk::Fail;
using driversdk::Result;
using ::testing::DescribeMatcher;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Optional;

// Whether `m` matches `value`, and its explanation.
template <class T>
std::pair<bool, std::string> Explain(const Matcher<const T&>& m, const T& value) {
  ::testing::StringMatchResultListener listener;
  // The matcher writes its reason to the listener, which collects it as a string; it stays empty
  // when the matcher gives none.
  const bool matched = m.MatchAndExplain(value, &listener);
  return {matched, listener.str()};
}

// The case table below points at these constants, so they must outlive each test that uses it.
const Result<int> kOk = 42;
// The inner quotes are there for the printing check: the expected text shows them unescaped.
const Result<int> kCanceled = Fail("Get \"u\": context canceled", ErrorCode::Canceled);
const Result<void> kVoidOk = {};
const Result<void> kUnknown = Fail("empty config");

// Covers a Result with a value and one of void, then the printed forms that appear in a failing
// check.
TEST(ResultMatchers, IsOkAcceptsAValueOfAnyTypeAndNamesTheError) {
  // The type is spelled out because a template argument cannot be deduced through the conversion
  // from what IsOk() returns to a Matcher.
  EXPECT_EQ(Explain<Result<int>>(IsOk(), kOk), std::make_pair(true, std::string()));
  EXPECT_EQ(Explain<Result<void>>(IsOk(), kVoidOk), std::make_pair(true, std::string()));
  EXPECT_EQ(Explain<Result<void>>(IsOk(), kUnknown),
            std::make_pair(false, std::string("which is an error")));
  EXPECT_EQ(::testing::PrintToString(kCanceled), R"(error Canceled: "Get "u": context canceled")");
  EXPECT_EQ(::testing::PrintToString(kOk), "OK, 42");
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOk()), "is OK");
  // The negated text is what a failing Not(IsOk()) shows.
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOk(), /*negation=*/true), "is an error");
}

// Each failing row breaks one thing only, so its explanation shows which check refused it.
TEST(ResultMatchers, ErrorIsChecksTheCodeThenTheMessage) {
  struct Case {
    std::string name;
    // One type-erased matcher type lets the forms with a code alone, a string or an inner matcher
    // share a column.
    Matcher<const Result<int>&> matcher;
    const Result<int>* value;
    bool matches;
    std::string explanation;
  };
  // "another code" keeps the right text, so only the code can refuse it. "another text" gives the
  // end of the real message, which shows that a plain string must equal the whole message; a part
  // needs HasSubstr.
  const Case cases[] = {
      {"code and text", ErrorIs(ErrorCode::Canceled, "Get \"u\": context canceled"), &kCanceled,
       true, ""},
      {"code and part", ErrorIs(ErrorCode::Canceled, HasSubstr("canceled")), &kCanceled, true, ""},
      {"code alone", ErrorIs(ErrorCode::Canceled), &kCanceled, true, ""},
      {"another code", ErrorIs(ErrorCode::Unknown, "Get \"u\": context canceled"), &kCanceled,
       false, "whose code is Canceled"},
      {"another text", ErrorIs(ErrorCode::Canceled, "context canceled"), &kCanceled, false,
       "whose message does not match"},
      {"a value", ErrorIs(ErrorCode::Canceled), &kOk, false, "which is OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the pair checks the verdict and its explanation together. The type is deduced
    // here, as the column already holds a Matcher.
    EXPECT_EQ(Explain(c.matcher, *c.value), std::make_pair(c.matches, c.explanation));
  }
  EXPECT_EQ(DescribeMatcher<Result<int>>(ErrorIs(ErrorCode::DeadlineExceeded, HasSubstr("x"))),
            "is an error with code DeadlineExceeded and a message that has substring \"x\"");
  // An Error itself, and an optional one.
  const Error e("late", ErrorCode::DeadlineExceeded);
  // The same matcher takes a bare Error, with no Result around it.
  EXPECT_THAT(e, ErrorIs(ErrorCode::DeadlineExceeded, "late"));
  EXPECT_THAT(std::optional<Error>(e), Optional(ErrorIs(ErrorCode::DeadlineExceeded)));
  // Optional refuses an empty optional whatever the inner matcher is, so Not accepts it.
  EXPECT_THAT(std::optional<Error>(), ::testing::Not(Optional(ErrorIs(ErrorCode::Unknown))));
}

// The argument may be a plain value or a matcher: 42 is accepted by equality, while Gt(50) refuses
// the same 42. For an error the explanation speaks of the error and not of a value.
TEST(ResultMatchers, IsOkAndHoldsMatchesTheValue) {
  EXPECT_EQ(Explain<Result<int>>(IsOkAndHolds(42), kOk),
            std::make_pair(true, std::string("whose value matches")));
  EXPECT_EQ(Explain<Result<int>>(IsOkAndHolds(::testing::Gt(50)), kOk),
            std::make_pair(false, std::string("whose value does not match")));
  EXPECT_EQ(Explain<Result<int>>(IsOkAndHolds(42), kCanceled),
            std::make_pair(false, std::string("which is an error")));
  EXPECT_EQ(DescribeMatcher<Result<int>>(IsOkAndHolds(42)),
            "is OK and holds a value that is equal to 42");
  // A value that is not a number, matched in part by an inner string matcher.
  const Result<std::string> text = std::string("hello");
  EXPECT_THAT(text, IsOkAndHolds(HasSubstr("ell")));
}

}  // namespace
}  // namespace testkit

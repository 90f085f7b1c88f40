// gMock matchers for the SDK's Result<T> and Error:
//
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, IsOkAndHolds(Eq(42)));
//   EXPECT_THAT(r, ErrorIs(ErrorCode::Canceled, HasSubstr("context canceled")));
//   EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown));  // any message
//
// ErrorIs matches a Result that holds an error, or an Error itself (so that
// Optional(ErrorIs(...)) reads a std::optional<Error>): first its code()
// (the code of this error, which a wrapping error takes from its cause),
// then its message. On a mismatch the failure names what the Result held:
// the value, or the error's code and message.
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "driversdk/error.hpp"

namespace testkit {

inline std::string_view CodeName(driversdk::ErrorCode code) {
  switch (code) {
    case driversdk::ErrorCode::Unknown:
      return "Unknown";
    case driversdk::ErrorCode::Canceled:
      return "Canceled";
    case driversdk::ErrorCode::DeadlineExceeded:
      return "DeadlineExceeded";
  }
  return "?";
}

// "DeadlineExceeded: \"Get ...: context deadline exceeded\"".
inline std::string Describe(const driversdk::Error& e) {
  return std::string(CodeName(e.code())) + ": \"" + e.message() + "\"";
}

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<driversdk::Result<T>> : std::true_type {};

// The error a Result or an Error holds, null when a Result holds a value.
template <class T>
const driversdk::Error* ErrorOf(const driversdk::Result<T>& r) {
  return r.has_value() ? nullptr : &r.error();
}
inline const driversdk::Error* ErrorOf(const driversdk::Error& e) { return &e; }

class IsOkMatcher {
 public:
  template <class T>
  bool MatchAndExplain(const driversdk::Result<T>& r,
                       ::testing::MatchResultListener* listener) const {
    if (r.has_value()) return true;
    *listener << "which is an error";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is OK"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is an error"; }
};

class ErrorIsMatcher {
 public:
  ErrorIsMatcher(driversdk::ErrorCode code, ::testing::Matcher<const std::string&> message)
      : code_(code), message_(std::move(message)) {}

  template <class R>
  bool MatchAndExplain(const R& r, ::testing::MatchResultListener* listener) const {
    const driversdk::Error* e = ErrorOf(r);
    if (e == nullptr) {
      *listener << "which is OK";
      return false;
    }
    if (e->code() != code_) {
      *listener << "whose code is " << CodeName(e->code());
      return false;
    }
    ::testing::StringMatchResultListener inner;
    if (!message_.MatchAndExplain(e->message(), &inner)) {
      *listener << "whose message does not match";
      if (!inner.str().empty()) *listener << ", " << inner.str();
      return false;
    }
    return true;
  }
  void DescribeTo(std::ostream* os) const {
    *os << "is an error with code " << CodeName(code_) << " and a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "is not an error with code " << CodeName(code_) << " and a message that ";
    message_.DescribeTo(os);
  }

 private:
  driversdk::ErrorCode code_;
  ::testing::Matcher<const std::string&> message_;
};

template <class ResultType, class Value>
class IsOkAndHoldsImpl final : public ::testing::MatcherInterface<ResultType> {
 public:
  explicit IsOkAndHoldsImpl(::testing::Matcher<const Value&> inner) : inner_(std::move(inner)) {}
  bool MatchAndExplain(ResultType r, ::testing::MatchResultListener* listener) const override {
    if (!r.has_value()) {
      *listener << "which is an error";
      return false;
    }
    ::testing::StringMatchResultListener inner;
    const bool matched = inner_.MatchAndExplain(*r, &inner);
    *listener << (matched ? "whose value matches" : "whose value does not match");
    if (!inner.str().empty()) *listener << ", " << inner.str();
    return matched;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "is OK and holds a value that ";
    inner_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const override {
    *os << "is an error or holds a value that ";
    inner_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const Value&> inner_;
};

template <class InnerMatcher>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(InnerMatcher inner) : inner_(std::move(inner)) {}
  template <class ResultType>
  operator ::testing::Matcher<ResultType>() const {  // NOLINT(google-explicit-constructor)
    using Value = typename std::remove_cvref_t<ResultType>::value_type;
    return ::testing::Matcher<ResultType>(
        new IsOkAndHoldsImpl<ResultType, Value>(::testing::SafeMatcherCast<const Value&>(inner_)));
  }

 private:
  InnerMatcher inner_;
};

}  // namespace internal

// A Result that holds a value (of any type, void too).
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

// A Result that holds an error (or an Error) with `code` whose message
// matches `message` (a string is compared for equality).
template <class MessageMatcher>
::testing::PolymorphicMatcher<internal::ErrorIsMatcher> ErrorIs(driversdk::ErrorCode code,
                                                                MessageMatcher message) {
  return ::testing::MakePolymorphicMatcher(internal::ErrorIsMatcher(
      code, ::testing::MatcherCast<const std::string&>(std::move(message))));
}
// The same with any message.
inline ::testing::PolymorphicMatcher<internal::ErrorIsMatcher> ErrorIs(driversdk::ErrorCode code) {
  return ErrorIs(code, ::testing::A<std::string>());
}

// A Result that holds a value matching `inner` (a plain value is compared
// for equality).
template <class InnerMatcher>
internal::IsOkAndHoldsMatcher<InnerMatcher> IsOkAndHolds(InnerMatcher inner) {
  return internal::IsOkAndHoldsMatcher<InnerMatcher>(std::move(inner));
}

}  // namespace testkit

// How GoogleTest prints a Result or an Error (in "Actual:" lines, in
// Optional's), found by argument-dependent lookup, which is why these live
// in the SDK's namespace.
namespace driversdk {

inline void PrintTo(const Error& e, std::ostream* os) { *os << testkit::Describe(e); }

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    *os << "error " << testkit::Describe(r.error());
  } else if constexpr (std::is_void_v<T>) {
    *os << "OK";
  } else {
    *os << "OK, " << ::testing::PrintToString(*r);
  }
}

}  // namespace driversdk

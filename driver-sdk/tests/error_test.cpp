/*
 * Checks how Error values are wrapped, searched, compared and returned through Fail. Wrapping puts
 * a prefix before the cause's message, takes over its code and keeps the cause reachable, and the
 * lookup and equality tests build on such chains. The tests share no state.
 */
#include "driversdk/error.hpp"

#include <gtest/gtest.h>

namespace driversdk {
namespace {

TEST(ErrorTest, WrapPrefixesTheMessageAndKeepsTheCauseChain) {
  const Error root("context deadline exceeded", ErrorCode::DeadlineExceeded);
  const Error mid = Error::Wrap("dial core grpc \"x:1\": ", root);
  const Error top = Error::Wrap("start: ", mid);

  EXPECT_EQ(top.message(), "start: dial core grpc \"x:1\": context deadline exceeded");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(*top.cause(), mid);
  ASSERT_NE(top.cause()->cause(), nullptr);
  EXPECT_EQ(*top.cause()->cause(), root);
  EXPECT_EQ(root.cause(), nullptr);
  // The wrapper is of its cause's kind.
  EXPECT_EQ(top.code(), ErrorCode::DeadlineExceeded);
}

TEST(ErrorTest, IsLooksThroughTheChain) {
  struct Case {
    Error err;
    ErrorCode code;
    bool want;
  };
  const Error canceled("context canceled", ErrorCode::Canceled);
  // An Error made without a code is Unknown, which the first two cases rely on.
  const Case cases[] = {
      {Error("plain"), ErrorCode::Unknown, true},
      {Error("plain"), ErrorCode::Canceled, false},
      {canceled, ErrorCode::Canceled, true},
      {canceled, ErrorCode::DeadlineExceeded, false},
      {Error::Wrap("a: ", Error::Wrap("b: ", canceled)), ErrorCode::Canceled, true},
      {Error::Wrap("a: ", Error("plain")), ErrorCode::DeadlineExceeded, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Is(c.code), c.want) << c.err.message();
  }
}

TEST(ErrorTest, EqualityComparesMessageCodeAndCauses) {
  const Error a("boom");
  EXPECT_EQ(a, Error("boom"));
  EXPECT_NE(a, Error("boom", ErrorCode::Canceled));
  EXPECT_NE(a, Error("bang"));
  // Same text, but only one of them has a cause.
  EXPECT_NE(Error::Wrap("x: ", Error("y")), Error("x: y"));
  EXPECT_EQ(Error::Wrap("x: ", Error("y")), Error::Wrap("x: ", Error("y")));
  // Both sides read "x: y" and have the same code; only the causes' messages, ": y" and "y", tell
  // them apart.
  EXPECT_NE(Error::Wrap("x", Error(": y")), Error::Wrap("x: ", Error("y")));
}

TEST(ErrorTest, FailBuildsAnUnexpectedResult) {
  // Fail is given no value type; the lambda's declared return type turns its result into a
  // Result<int>.
  const auto f = []() -> Result<int> { return Fail("nope", ErrorCode::Canceled); };
  const auto r = f();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error("nope", ErrorCode::Canceled));
}

}  // namespace
}  // namespace driversdk

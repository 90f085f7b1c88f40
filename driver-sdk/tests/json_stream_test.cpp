#include "driversdk/json_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driversdk::json {
namespace {

// Where the first value of a stream ends: the shortest prefix that the
// scanner calls complete, fed byte by byte and at once.
TEST(FirstValueScannerTest, FindsTheEndOfTheFirstValue) {
  struct Case {
    std::string stream;
    std::size_t end;  // length of the first complete prefix; npos: never complete
  };
  const std::size_t never = std::string::npos;
  const std::vector<Case> cases = {
      {R"({"a":1}{"b":2})", 7},
      {R"(  {"a":{"b":[1,{"c":2}]}} trailing)", 25},
      {R"({"a":"}]{[\""}x)", 14},
      {R"({"a":"\\"}x)", 10},
      {R"(["a",["b"]])", 11},
      {R"("text\" still"x)", 14},
      {"null{}", 4},
      {"true", 4},
      {"false ", 5},
      {"nul", never},
      {"nx", 2},
      {"12345", never},
      {"-1.5e3,", 7},
      {"<html>", 1},
      {"", never},
      {"   \n\t", never},
      {R"({"a":[1,2)", never},
      {R"({"a":"}}})", never},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    FirstValueScanner bytewise;
    std::size_t end = never;
    for (std::size_t n = 1; n <= c.stream.size(); ++n) {
      if (bytewise.Complete(std::string_view(c.stream).substr(0, n))) {
        end = n;
        break;
      }
    }
    EXPECT_EQ(end, c.end);
    FirstValueScanner whole;
    EXPECT_EQ(whole.Complete(c.stream), c.end != never);
  }
}

TEST(FirstValueScannerTest, StaysCompleteAndDeepNestingCostsNothing) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  FirstValueScanner s;
  EXPECT_FALSE(s.Complete(std::string_view(deep).substr(0, 150000)));
  EXPECT_TRUE(s.Complete(deep));
  EXPECT_TRUE(s.Complete(deep + "garbage"));
}

}  // namespace
}  // namespace driversdk::json

/*
 * Pins down the exact behaviour of the JSON library: the text it writes, the trees it reads, the
 * conversions out of those trees, and the decoding of an object into caller-owned fields. Cases
 * sit in tables of input and wanted result, and small helpers turn one library call into a plain
 * value to compare. Expected error texts are often matched in full, offsets included, so rewording
 * a message breaks tests here. Two rules run through the file: a failed append leaves the output
 * string as it was, and nesting up to kMaxDepth costs no stack. A Node's raw text points into the
 * parsed string, so the tests keep that string alive as long as the tree.
 */
#include "driversdk/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "driversdk/text.hpp"
#include "testkit/result_matchers.hpp"

namespace driversdk::json {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ErrorIs;
using testkit::IsOk;
using testkit::IsOkAndHolds;

// ---- Writing --------------------------------------------------------------

std::string Number(double v) {
  // EXPECT is used since ASSERT returns without a value and so cannot stand in a function that
  // returns a string. After a failed write the caller gets whatever is in out and its own
  // comparison fails as well.
  std::string out;
  EXPECT_TRUE(AppendNumber(out, v).has_value()) << v;
  return out;
}

std::string String(std::string_view s) {
  // Starting from an empty string makes the result the whole literal, with the surrounding quotes
  // that AppendString adds.
  std::string out;
  AppendString(out, s);
  return out;
}

// The switch of notation lies at one millionth: 0.000001 is written out, while 9.99e-7 just below
// it takes an exponent. Large numbers get no exponent at all. The largest double has 17 shortest
// digits and an exponent of 308, so it is padded with 292 zeros to 309 digits.
TEST(JsonWriteTest, NumbersInShortestFormWithoutExponentFromOneMillionth) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {40, "40"},
      {12.5, "12.5"},
      {-3.25, "-3.25"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {123456789, "123456789"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {-2.5e-12, "-2.5e-12"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // shortest digits, padded; not 99999999999999991611392
      {123456789012345678e3, "123456789012345680000"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  // Comparing text rather than doubles tells "-0" from "0", which are equal as numbers.
  for (const auto& c : cases) EXPECT_EQ(Number(c.in), c.want) << c.in;
}

TEST(JsonWriteTest, NumbersReadBackAsTheSameDouble) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing value turns
  // up again on the next run.
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    // Using random bits as a double spreads the values over the whole range of exponents and both
    // signs; a uniform distribution over an interval would hardly touch the tiny ones.
    const double v = std::bit_cast<double>(rng());
    // An exponent field of all ones means NaN or infinity, about 1 pattern in 2048, and those have
    // no JSON form.
    if (!std::isfinite(v)) continue;
    const std::string text = Number(v);
    auto node = Parse(text);
    ASSERT_THAT(node, IsOk()) << text;
    auto back = ToDouble(*node);
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bits is stricter than ==, which would let a lost sign of zero pass.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

TEST(JsonWriteTest, NaNAndInfinitiesCannotBeWritten) {
  for (double v :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    // The text already in out shows that a refused number neither adds to it nor clears it.
    std::string out = "[";
    auto r = AppendNumber(out, v);
    EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, StartsWith("json: unsupported value"))) << v;
    EXPECT_EQ(out, "[");

    // The bad number comes after a member name and the element 1, so a writer that appends as it
    // goes has already put something like {"a":[1, into out. The failure has to take that back to
    // the "x" from before the call.
    out = "x";
    EXPECT_FALSE(
        AppendValue(out, Value(Object{{"a", Value(Array{Value(1), Value(v)})}})).has_value());
    EXPECT_EQ(out, "x") << "a failed value leaves nothing behind";
  }
}

TEST(JsonWriteTest, StringsEscapedForJsonAndHtml) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"dimming.changed", R"("dimming.changed")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\u00e9 \u65e5\u672c \xf0\x9f\x98\x80 \ufffd",
       "\"caf\u00e9 \u65e5\u672c \xf0\x9f\x98\x80 \ufffd\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // a truncated sequence, byte by byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.in), c.want) << Quote(c.in);
}

TEST(JsonWriteTest, GenericValuesWithMembersInByteOrder) {
  const Value v(Object{
      {"b", Value(1)},
      {"a", Value(Array{Value(true), Value(), Value("x"), Value(false)})},
      {"B", Value(Object{})},
      {"\u00e9", Value(0.5)},
      {"<k>", Value(Array{})},
  });
  auto got = Marshal(v);
  // Ordered by the names' bytes, not by their escaped form: '<' (0x3c) before 'B' (0x42).
  EXPECT_THAT(
      got, IsOkAndHolds(R"({"\u003ck\u003e":[],"B":{},"a":[true,null,"x",false],"b":1,"é":0.5})"));
}

TEST(JsonWriteTest, CompactRewritesOneValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"( { "a" : [ 1 , 2.0 , -0 ] ,
            "b" : "<" } )",
       R"({"a":[1,2.0,-0],"b":"\u003c"})"},
      {"1e400", "1e400"},
      {" 1.0E+2 ", "1.0E+2"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":1,"a":2,"b":3})"},  // members as written, repeats kept
      {R"("\u00e9\/\ud83d\ude00")", "\"\u00e9/\xf0\x9f\x98\x80\""},
      {R"("\u2028 \u0001")", R"("\u2028 \u0001")"},
      {"\"\xff\"", "\"\ufffd\""},  // the reader's U+FFFD is a valid character
      {"[ ]", "[]"},
      {"{ }", "{}"},
      {"\t\r\nnull\n", "null"},
      {R"({"device_id":"d-1","endpoint_key":"brightness","value":40})",
       R"({"device_id":"d-1","endpoint_key":"brightness","value":40})"},
  };
  for (const auto& c : cases) {
    // The leading X proves that the value is appended and that earlier content stays.
    std::string out = "X";
    auto r = AppendCompact(out, c.in);
    ASSERT_THAT(r, IsOk()) << c.in;
    EXPECT_EQ(out, "X" + c.want) << c.in;
  }
}

TEST(JsonWriteTest, CompactRejectsAnythingButOneValue) {
  // The last text opens 601 arrays and closes none. That is far below the nesting limit, so it is
  // refused for being unfinished and not for its depth.
  for (const std::string& in :
       std::vector<std::string>{"", "  ", "word", "{", "{} {}", "1 2", "[1,]", "{\"a\":1,}", "'a'",
                                "01", "+1", "NaN", "\"\x01\"", "[" + std::string(600, '[')}) {
    std::string out = "X";
    auto r = AppendCompact(out, in);
    EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, StartsWith("json: "))) << Quote(in);
    // Some of these texts fail late, such as {} {} after a complete first value, and still nothing
    // of that value may remain in out.
    EXPECT_EQ(out, "X") << Quote(in);
  }
}

// ---- Reading --------------------------------------------------------------

TEST(JsonParseTest, RawSpansAreTheExactSourceBytes) {
  // Whitespace is scattered inside and around the value, since raw must keep what lies inside a
  // value and drop what lies around it.
  const std::string text =
      " \n{ \"a\" : [ 1 , { \"b\" : null } , true ] ,\t\"s\" : \"x\\\"y\" , \"n\" : -1.50e+2 }\r\n";
  auto root = Parse(text);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->kind, Node::Kind::Object);
  EXPECT_EQ(root->raw,
            R"({ "a" : [ 1 , { "b" : null } , true ] ,	"s" : "x\"y" , "n" : -1.50e+2 })");
  ASSERT_EQ(root->members.size(), 3u);

  const auto& [aName, a] = root->members[0];
  EXPECT_EQ(aName, "a");
  EXPECT_EQ(a.raw, R"([ 1 , { "b" : null } , true ])");
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].raw, "1");
  EXPECT_EQ(a.items[1].raw, R"({ "b" : null })");
  EXPECT_EQ(a.items[1].members.at(0).value.raw, "null");
  EXPECT_EQ(a.items[2].kind, Node::Kind::Bool);
  EXPECT_TRUE(a.items[2].boolean);

  EXPECT_EQ(root->members[1].value.raw, R"("x\"y")");
  // raw keeps the quotes and the backslash, while text holds the decoded characters.
  EXPECT_EQ(root->members[1].value.text, "x\"y");
  EXPECT_EQ(root->members[2].value.kind, Node::Kind::Number);
  // A number's text is its literal, not a converted value, so the trailing zero and the plus sign
  // survive.
  EXPECT_EQ(root->members[2].value.text, "-1.50e+2");
  // The spans point into the caller's text.
  EXPECT_EQ(root->raw.data(), text.data() + 2);
}

TEST(JsonParseTest, StringsDecodeEscapesAndRepairBadUnicode) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A surrogate pair joins into one character: d83d gives 0x3d, shifted left by 10 bits that is
  // 0xf400, de00 adds 0x200, and with 0x10000 the sum is U+1F600. With two high surrogates before
  // a low one, the first stands alone and becomes U+FFFD, and the second still finds its partner.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u65E5")", "A\u00e9\u65e5"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\ufffd"},         // a lone high surrogate
      {R"("\ude00x")", "\ufffdx"},       // a lone low surrogate
      {R"("\ud83d\u0041")", "\ufffdA"},  // high surrogate, then an ordinary escape
      {R"("\ud83d\ud83d\ude00")", "\ufffd\xf0\x9f\x98\x80"},
      {"\"\u00e9\u2028\xf0\x9f\x98\x80\"", "\u00e9\u2028\xf0\x9f\x98\x80"},
      {"\"a\xffz\"", "a\ufffdz"},
      {"\"\xe2\x82\"", "\ufffd\ufffd"},
      {"\"\x7f<&>\"", "\x7f<&>"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.in);
    ASSERT_THAT(n, IsOk()) << c.in;
    EXPECT_EQ(n->kind, Node::Kind::String);
    EXPECT_EQ(n->text, c.want) << c.in;
    // Repairs touch the decoded text alone; raw shows even invalid bytes unchanged.
    EXPECT_EQ(n->raw, c.in);
  }
}

TEST(JsonParseTest, RejectsMalformedText) {
  struct Case {
    std::string in;
    std::string want;  // a part of the message
  };
  const Case cases[] = {
      {"", "json: unexpected end of input"},
      {" \n\t", "json: unexpected end of input"},
      {"01", "json: invalid character '1' after top-level value at offset 1"},
      {"[1,x]", "json: invalid character 'x' looking for beginning of value at offset 3"},
      {"{\"a\":1}x", "json: invalid character 'x' after top-level value at offset 7"},
      {"1 2", "after top-level value at offset 2"},
      {"+1", "'+' looking for beginning of value at offset 0"},
      {"NaN", "'N'"},
      {"-", "unexpected end"},
      {"-a", "'a' in numeric literal at offset 1"},
      {".5", "'.'"},
      {"1.", "unexpected end"},
      {"1.e5", "'e' in numeric literal at offset 2"},
      {"1e", "unexpected end"},
      {"1e+x", "'x' in numeric literal at offset 3"},
      {"[01]", "'1' after array element at offset 2"},
      {"[1,]", "']' looking for beginning of value at offset 3"},
      {"[1 2]", "'2' after array element at offset 3"},
      {"[1", "unexpected end"},
      {"{\"a\":1,}", "'}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "'1' after object key at offset 5"},
      {"{1:2}", "'1' looking for beginning of object key string at offset 1"},
      {"{\"a\":1 \"b\":2}", "'\"' after object member at offset 7"},
      {"{'a':1}", "'''"},
      {"tru", "unexpected end"},
      {"trUe", "'U' in literal true at offset 2"},
      {"nul1", "'1' in literal null at offset 3"},
      {"// note\n1", "'/'"},
      {"\"a\nb\"", "byte 0x0a in string literal at offset 2"},
      {"\"a\tb\"", "byte 0x09 in string literal at offset 2"},
      {"\"abc", "unexpected end"},
      {R"("\x")", "'x' in string escape code at offset 2"},
      {R"("\u12")", "'\"' in \\u hexadecimal character escape at offset 5"},
      {R"("\u12g4")", "'g' in \\u hexadecimal character escape"},
      {"\xef\xbb\xbf{}", "byte 0xef"},  // no byte order mark
      {"[\xff]", "byte 0xff looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto n = Parse(c.in);
    // The prefix is checked apart from the wanted part, since many cases name only a fragment from
    // the middle of the message.
    EXPECT_THAT(n, ErrorIs(ErrorCode::Unknown, AllOf(StartsWith("json: "), HasSubstr(c.want))))
        << Quote(c.in);
  }
}

std::string Repeat(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Arrays or objects nested `depth` levels deep around `inner`; without
// `inner`, the innermost level is empty.
std::string Nested(int depth, bool objects, std::string_view inner = "") {
  // The innermost pair of brackets is itself a level, so only depth - 1 objects wrap it: depth 3
  // gives {"a":{"a":{}}}. The depth must be at least 1, or the string of closing braces would get
  // a negative length.
  if (inner.empty()) {
    return objects ? Repeat("{\"a\":", depth - 1) + "{}" + std::string(depth - 1, '}')
                   : std::string(depth, '[') + std::string(depth, ']');
  }
  // A scalar inside adds no level, so here all the levels are wrappers: depth 2 around 1 gives
  // {"a":{"a":1}}.
  return (objects ? Repeat("{\"a\":", depth) : std::string(depth, '[')) + std::string(inner) +
         std::string(depth, objects ? '}' : ']');
}

TEST(JsonParseTest, NestingUpTo10000LevelsIsRead) {
  // The number is written out so that a change of the constant fails here; the texts below are
  // built from the literal as well.
  EXPECT_EQ(kMaxDepth, 10000);
  for (const bool objects : {false, true}) {
    for (const std::string& in :
         {Nested(10000, objects), Nested(10000, objects, "1"), Nested(600, objects, "\"x\"")}) {
      auto n = Parse(in);
      ASSERT_THAT(n, IsOk()) << in.substr(0, 20);
      EXPECT_EQ(n->raw, in);
      // The stray bracket would make Parse fail. ParseFirst has to notice at full depth that the
      // value has closed and stop there.
      EXPECT_TRUE(ParseFirst(in + "]").has_value());
      EXPECT_TRUE(ToValue(*n).has_value());
      std::string out;
      ASSERT_TRUE(AppendCompact(out, in).has_value());
      // Nested writes no spaces and nothing that needs escaping, so its compact form is the text
      // itself.
      EXPECT_EQ(out, in);
    }
  }
}

TEST(JsonParseTest, NestingDeeperThan10000LevelsIsRefused) {
  // The list mixes closed texts with ones that are never closed. For the unclosed ones the depth
  // error has to come first, since reading on to the end would report an unexpected end of input
  // instead.
  for (const std::string& in :
       {Nested(10001, false), Nested(10001, true), Nested(10001, true, "1"),
        std::string(100000, '['), std::string(100000, '[') + std::string(100000, ']'),
        Repeat("{\"a\":", 100000)}) {
    auto n = Parse(in);
    EXPECT_THAT(n, ErrorIs(ErrorCode::Unknown,
                           StartsWith("json: nesting too deep (more than 10000 levels)")));
    // The limit holds for each way in, not just for Parse, so the other two readers get the same
    // texts.
    EXPECT_FALSE(ParseFirst(in).has_value());
    std::string out = "#";
    EXPECT_FALSE(AppendCompact(out, in).has_value());
    EXPECT_EQ(out, "#");
  }
}

TEST(JsonParseFirstTest, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string in;
    std::string raw;  // of the value read
  };
  // The end of a value is found by grammar, not by a separator: 123abc yields 123, and 01 yields 0
  // where Parse refuses the text.
  const Case cases[] = {
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {" \n {\"meta_json\":null}\n{\"meta_json\":{}}", R"({"meta_json":null})"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"[1, 2] ]", "[1, 2]"},
      {"123abc", "123"},
      {"01", "0"},  // a number ends where it cannot go on
      {"-1.5e3,", "-1.5e3"},
      {"truex", "true"},
      {"null null", "null"},
      {R"("a"")", R"("a")"},
  };
  for (const auto& c : cases) {
    auto n = ParseFirst(c.in);
    ASSERT_THAT(n, IsOk()) << c.in;
    EXPECT_EQ(n->raw, c.raw) << c.in;
  }
  // Tolerance for what follows does not extend to the first value itself, which still has to be
  // complete and well formed.
  for (const std::string in : {"", "   \n", "{\"a\":", "[1,2", "1.", "-", "tru", "x{}"}) {
    EXPECT_FALSE(ParseFirst(in).has_value()) << Quote(in);
  }
}

TEST(JsonParseFirstTest, DoesNotLookBeyondTheFirstValue) {
  // Bytes after the value may be anything at all, even invalid UTF-8.
  const std::string text = std::string("{\"x\":[true]}") + "\xff\x00{{{" + std::string(1000, '[');
  auto n = ParseFirst(text);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(n->raw, R"({"x":[true]})");
}

// ---- Conversions ----------------------------------------------------------

Node MustParse(std::string_view text) {
  // A failure is recorded and an empty Node returned, so that calls can be nested in one
  // expression. The raw text of the result still points into the argument, which must therefore
  // outlive the Node.
  auto n = Parse(text);
  EXPECT_THAT(n, IsOk()) << text;
  return n ? std::move(*n) : Node{};
}

TEST(JsonConvertTest, ToDouble) {
  struct Case {
    std::string in;
    double want;
  };
  // Too small is not an error: 1e-400 rounds to 0, while subnormals such as 5e-324 are kept
  // exactly.
  const Case cases[] = {
      {"40", 40},
      {"-12.5", -12.5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"0", 0},
      {"1e-400", 0},
      {"5e-324", 5e-324},
      {"2.5e-310", 2.5e-310},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"100000000000000000000000000000", 1e29},
  };
  for (const auto& c : cases) {
    auto d = ToDouble(MustParse(c.in));
    EXPECT_THAT(d, IsOkAndHolds(c.want)) << c.in;
  }
  // -0 equals 0 under ==, so only the sign bit shows that the sign survived, also when -1e-400
  // underflows.
  EXPECT_TRUE(std::signbit(*ToDouble(MustParse("-0"))));
  EXPECT_TRUE(std::signbit(*ToDouble(MustParse("-1e-400"))));

  // 1.8e308 lies just above the largest double, about 1.7977e308, and the message repeats the
  // literal as it was written.
  for (const char* big : {"1e400", "-1e400", "1.8e308"}) {
    auto d = ToDouble(MustParse(big));
    EXPECT_THAT(d,
                ErrorIs(ErrorCode::Unknown, std::string("json: number ") + big + " out of range"))
        << big;
  }
  struct TypeCase {
    std::string in;
    std::string want;
  };
  const TypeCase wrong[] = {
      {R"("42")", "json: cannot decode string into number"},
      {"null", "json: cannot decode null into number"},
      {"true", "json: cannot decode boolean into number"},
      {"[1]", "json: cannot decode array into number"},
      {"{}", "json: cannot decode object into number"},
  };
  for (const auto& c : wrong) {
    auto d = ToDouble(MustParse(c.in));
    EXPECT_THAT(d, ErrorIs(ErrorCode::Unknown, c.want)) << c.in;
  }
}

TEST(JsonConvertTest, ToInt64TakesIntegerLiteralsOnly) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  // Both ends of the range must be exact. Going through a double would fail at the top, since
  // 9223372036854775807 rounds up to 9223372036854775808.
  const Case good[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : good) {
    auto v = ToInt64(MustParse(c.in));
    EXPECT_THAT(v, IsOkAndHolds(c.want)) << c.in;
  }
  // The form of the literal decides, not its value: 1.0 and 1e3 are whole numbers and still
  // refused. The two long literals lie one beyond either end of the range.
  for (const char* bad : {"1.0", "1.5", "1e3", "1E0", "9223372036854775808", "-9223372036854775809",
                          "\"7\"", "true"}) {
    auto v = ToInt64(MustParse(bad));
    EXPECT_THAT(v, ErrorIs(ErrorCode::Unknown, StartsWith("json: "))) << bad;
  }
}

TEST(JsonConvertTest, ToValueConvertsTheWholeTree) {
  // The second a replaces the first as a whole, so the c member is gone and not merged with d.
  auto v =
      ToValue(MustParse(R"({"b":[1,"x",null,true,{}],"a":{"c":-0.5},"a":{"d":2},"e":1e-400})"));
  ASSERT_THAT(v, IsOk());
  const Value want(Object{
      {"a", Value(Object{{"d", Value(2)}})},  // a repeated name: the last wins
      {"b", Value(Array{Value(1), Value("x"), Value(), Value(true), Value(Object{})})},
      {"e", Value(0.0)},
  });
  EXPECT_EQ(*v, want);

  // The bad number sits four containers down; one such leaf fails the whole conversion, and the
  // message names the literal without its path.
  auto deep = ToValue(MustParse(R"({"a":[1,{"b":[2,1e400]}]})"));
  EXPECT_THAT(deep, ErrorIs(ErrorCode::Unknown, "json: number 1e400 out of range"));
}

// Runs `body` on a thread whose stack holds a few hundred KiB: far too little
// for any step that recursed once per level 10000 levels deep.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB over 10000 levels leaves about 26 bytes a level, less than a useful stack frame, so
  // recursion per level would overflow and crash the test.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the body travels through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast only gets the const object through a void pointer, and run puts the const back before
  // calling it.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_attr_destroy(&attr);
  // The thread uses the caller's body by address, so this function must not return before the
  // thread has ended.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A value nested `depth` deep: arrays and objects by turns, 7 innermost.
Value DeepValue(int depth) {
  Value v(7);
  for (int i = 0; i < depth; ++i) {
    // Counting from the inside, depth 2 gives {"k":[1,7]}: first the array around 7, then the
    // object around the array. Each step moves v, since copying it would make the cost grow with
    // the square of the depth.
    if (i % 2 == 0) {
      Array a;
      a.emplace_back(1);
      a.push_back(std::move(v));
      v = Value(std::move(a));
    } else {
      Object o;
      o.emplace("k", std::move(v));
      v = Value(std::move(o));
    }
  }
  return v;
}

TEST(JsonParseTest, DepthCostsNoStack) {
  // An ASSERT inside the lambda leaves only the lambda. The trees and values are built here and
  // not captured, so their destructors run on the small stack too.
  OnSmallStack([] {
    for (const bool objects : {false, true}) {
      // The innermost array and object make two of the levels.
      const std::string text = Nested(kMaxDepth - 2, objects, "[1,\"x\",{\"b\":null}]");
      auto n = Parse(text);
      ASSERT_THAT(n, IsOk());
      const Node copied = *n;  // copying and destroying trees
      Node assigned;
      assigned = copied;
      EXPECT_EQ(assigned.raw, text);
      auto v = ToValue(*n);
      ASSERT_THAT(v, IsOk());
      const Value copy = *v;  // copying, comparing and destroying values
      EXPECT_EQ(copy, *v);
      auto written = Marshal(copy);
      // The text is already compact and has one member per object, so writing the value gives back
      // the same bytes.
      EXPECT_THAT(written, IsOkAndHolds(text));
      std::string compact;
      ASSERT_TRUE(AppendCompact(compact, text).has_value());
      EXPECT_EQ(compact, text);
    }

    // Two separate builds make the comparison walk all the levels of two distinct trees.
    const Value deep = DeepValue(kMaxDepth);
    Value other = DeepValue(kMaxDepth);
    EXPECT_EQ(deep, other);
    // With one level less the outermost value is an array instead of an object. The assignment
    // also disposes of a tree of full depth on this stack.
    other = DeepValue(kMaxDepth - 1);
    EXPECT_NE(deep, other);
    auto written = Marshal(deep);
    ASSERT_THAT(written, IsOk());
    auto back = ToValue(MustParse(*written));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, deep);

    // A Value may be deeper than the limit; it is the writer that refuses it. This message carries
    // no level count, unlike the one from Parse.
    auto tooDeep = Marshal(DeepValue(kMaxDepth + 1));
    EXPECT_THAT(tooDeep, ErrorIs(ErrorCode::Unknown, "json: nesting too deep"));
  });
}

// ---- Reading part of a tree ------------------------------------------------

// A tree as text: kind, raw text, decoded text, then the children; equal
// trees give equal texts.
std::string Shape(const Node& n) {
  // Raw text goes in by content, not by address, so a tree read from a copied or cut-out text can
  // equal the original. The function recurses once per level and suits small trees only.
  std::string out = std::to_string(static_cast<int>(n.kind)) + "<" + std::string(n.raw) + ">" +
                    "|" + n.text + "|" + (n.boolean ? "t" : "f") + "(";
  for (const Node& item : n.items) out += Shape(item) + ",";
  for (const Member& m : n.members) out += m.name + "=" + Shape(m.value) + ",";
  return out + ")";
}

// Whatever is left out of the tree is read and checked all the same: a
// malformed text fails with the very error of Parse.
TEST(JsonParseLimitsTest, MalformedTextFailsAsParseDoes) {
  const std::string_view keep[] = {"keep"};
  const ParseLimits limits[] = {
      {.depth = 0},
      {.depth = 1},
      {.members = keep},
      {.depth = 1, .members = keep, .numbersAsDoubles = true},
  };
  // The faults lie mainly where the limits build nothing: under the member skip, or below the
  // allowed depth. In [1e400,] the number is out of range before the comma is wrong, yet the
  // grammar error must win even with numbersAsDoubles.
  const std::string texts[] = {
      R"({"skip":{"a":[1,x]},"keep":1})",
      R"({"skip":{"b":"\x"},"keep":1})",
      R"({"skip":"\u12g4","keep":1})",
      "{\"skip\":\"a\nb\",\"keep\":1}",
      "{\"skip\":[\"\xff\",1 2]}",
      R"({"skip":[{"a" 1}]})",
      R"({"skip":[1e400,]})",
      R"({"keep":[[1,]]})",
      R"({"skip":{"a":[)",
      R"({"skip":"abc)",
      R"({"keep":1} x)",
      R"([[1,x]])",
      "{\"skip\":" + Nested(10001, false) + "}",
      "",
  };
  for (const std::string& text : texts) {
    // Plain Parse supplies the reference, so the wanted message, offset included, need not be
    // repeated here. The assertion guards against a text that turns out to be valid.
    auto whole = Parse(text);
    ASSERT_FALSE(whole.has_value()) << text;
    for (const ParseLimits& l : limits) {
      EXPECT_THAT(Parse(text, l), ErrorIs(ErrorCode::Unknown, whole.error().message()))
          << text.substr(0, 40) << " depth " << l.depth;
    }
  }
}

TEST(JsonParseLimitsTest, BuildsDownToTheDepthAndKeepsRawTextBelow) {
  const std::string text =
      R"({"a":{"b":[1,{"c":2}]},"s":"t\u00e9","n":-1.5,"l":[true,null],"e":{}})";
  auto whole = Parse(text);
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(Shape(*Parse(text, {})), Shape(*whole));
  EXPECT_EQ(Shape(*Parse(text, {.depth = kMaxDepth})), Shape(*whole));

  // Depth counts the levels of children that are built. At 0 the root has its kind and its raw
  // text but an empty member list.
  auto root = Parse(text, {.depth = 0});
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->kind, Node::Kind::Object);
  EXPECT_EQ(root->raw, text);
  EXPECT_TRUE(root->members.empty());

  // One level gives the five members, with their containers closed: a shows as raw text and lists
  // no members of its own.
  auto one = Parse(text, {.depth = 1});
  ASSERT_THAT(one, IsOk());
  ASSERT_EQ(one->members.size(), 5u);
  const Node& a = one->members[0].value;
  EXPECT_EQ(one->members[0].name, "a");
  EXPECT_EQ(a.kind, Node::Kind::Object);
  EXPECT_EQ(a.raw, R"({"b":[1,{"c":2}]})");
  EXPECT_TRUE(a.members.empty());
  EXPECT_EQ(one->members[1].value.text, "t\u00e9");  // scalars on the last level are whole
  EXPECT_EQ(one->members[2].value.text, "-1.5");
  EXPECT_EQ(one->members[3].value.kind, Node::Kind::Array);
  EXPECT_EQ(one->members[3].value.raw, "[true,null]");
  EXPECT_TRUE(one->members[3].value.items.empty());
  EXPECT_EQ(one->members[4].value.raw, "{}");
  // A raw text read on its own gives the tree that was left out.
  EXPECT_EQ(Shape(*Parse(a.raw)), Shape(whole->members[0].value));

  auto two = Parse(text, {.depth = 2});
  ASSERT_THAT(two, IsOk());
  ASSERT_EQ(two->members[0].value.members.size(), 1u);
  const Node& b = two->members[0].value.members[0].value;
  EXPECT_EQ(b.raw, R"([1,{"c":2}])");
  EXPECT_TRUE(b.items.empty());
  // At depth 2 the array l, which was empty at depth 1, has its two elements.
  EXPECT_EQ(two->members[3].value.items.size(), 2u);

  // Depth limits containers only, so a scalar root is still decoded at 0.
  auto scalar = Parse(" \"x\\ny\" ", {.depth = 0});
  ASSERT_THAT(scalar, IsOk());
  EXPECT_EQ(scalar->text, "x\ny");
  // A negative depth is accepted, and an empty array has no children to leave out.
  EXPECT_EQ(Shape(*Parse("[]", {.depth = -3})), Shape(*Parse("[]")));
}

TEST(JsonParseLimitsTest, MembersKeepOnlyTheNamedOnesOfTheRoot) {
  // The names are matched without regard to case, and each member that matches is kept in text
  // order: Value and VALUE both answer to value. The value inside junk must not be picked up,
  // since it is not a member of the root.
  const std::string_view names[] = {"value", "salt"};
  const std::string text =
      "{\"Value\":1,\"junk\":{\"value\":2},\"other\":\"x\",\"VALUE\":[3],"
      "\"\xc5\xbf"  // U+017F, a long s, folds to s
      "alt\":4,\"late\":null}";
  auto kept = Parse(text, {.members = names});
  ASSERT_THAT(kept, IsOk());
  ASSERT_EQ(kept->members.size(), 3u);
  EXPECT_EQ(kept->members[0].name, "Value");
  EXPECT_EQ(kept->members[0].value.text, "1");
  EXPECT_EQ(kept->members[1].name, "VALUE");
  ASSERT_EQ(kept->members[1].value.items.size(), 1u);
  EXPECT_EQ(kept->members[2].name,
            "\xc5\xbf"
            "alt");
  // Dropping members thins the tree but not the raw text, which still covers the whole object.
  EXPECT_EQ(kept->raw, text);

  auto shallow = Parse(text, {.depth = 1, .members = names});
  ASSERT_THAT(shallow, IsOk());
  ASSERT_EQ(shallow->members.size(), 3u);
  EXPECT_TRUE(shallow->members[1].value.items.empty());
  EXPECT_EQ(shallow->members[1].value.raw, "[3]");

  // Only the root's members are chosen; a root that is no object is whole.
  auto array = Parse(R"([{"junk":1}])", {.members = names});
  ASSERT_THAT(array, IsOk());
  ASSERT_EQ(array->items.size(), 1u);
  EXPECT_EQ(array->items[0].members.size(), 1u);
  EXPECT_THAT(Parse(R"({"junk":1})", {.members = names}),
              IsOkAndHolds(::testing::Field(&Node::members, ::testing::IsEmpty())));
}

TEST(JsonParseLimitsTest, NumbersAsDoublesRefusesNumbersBeyondADoubleAnywhere) {
  const std::string_view keep[] = {"v"};
  struct Case {
    std::string text;
    ParseLimits limits;
    std::string error;  // empty: it reads
  };
  // The range check also covers numbers that are not built, whether below the depth or in an
  // unnamed member such as x. With two bad numbers the first in the text is reported, and
  // underflow passes.
  const Case cases[] = {
      {R"({"a":[1e400]})",
       {.depth = 0, .numbersAsDoubles = true},
       "json: number 1e400 out of range"},
      {R"({"a":[1e400]})", {.depth = 0}, ""},
      {"[1,1e400,-2e999]", {.numbersAsDoubles = true}, "json: number 1e400 out of range"},
      {R"({"x":-1e999,"v":1})",
       {.members = keep, .numbersAsDoubles = true},
       "json: number -1e999 out of range"},
      {"[1e-400,1.7976931348623157e308]", {.numbersAsDoubles = true}, ""},
  };
  for (const Case& c : cases) {
    auto n = Parse(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_THAT(n, IsOk()) << c.text;
    } else {
      EXPECT_THAT(n, ErrorIs(ErrorCode::Unknown, c.error)) << c.text;
    }
    // Refused exactly where converting the whole tree fails.
    if (c.limits.numbersAsDoubles) {
      // The option promises the same verdict as ToValue on the full tree, without the need to
      // build it.
      EXPECT_EQ(ToValue(MustParse(c.text)).has_value(), c.error.empty()) << c.text;
    }
  }
  // The grammar comes first.
  EXPECT_THAT(Parse("[1e400,]", {.numbersAsDoubles = true}),
              ErrorIs(ErrorCode::Unknown, Parse("[1e400,]").error().message()));
}

TEST(JsonForEachElementTest, HandsOverEachElementsRawTextInOrder) {
  std::vector<std::string> seen;
  const auto collect = [&seen](std::string_view e) -> Result<void> {
    seen.emplace_back(e);
    return {};
  };
  // Whitespace around an element is trimmed but kept inside it, as in [ ]. The bracket within the
  // string "]" must not end the array early.
  EXPECT_THAT(ForEachElement(R"([ 1 , "a\"b" ,{"x":[2,"]"]}, [ ] ,null,true,-0.5e3])", collect),
              IsOkAndHolds(7u));
  EXPECT_EQ(seen, (std::vector<std::string>{"1", R"("a\"b")", R"({"x":[2,"]"]})", "[ ]", "null",
                                            "true", "-0.5e3"}));
  for (const char* empty : {"[]", " [ ] \n"}) {
    seen.clear();
    EXPECT_THAT(ForEachElement(empty, collect), IsOkAndHolds(0u)) << empty;
    EXPECT_TRUE(seen.empty());
  }
  // Without a callback the elements are just counted, and only the outer ones: [1], [2,[3]] and 4
  // make 3.
  EXPECT_THAT(ForEachElement("[[1],[2,[3]],4]", {}), IsOkAndHolds(3u));
}

TEST(JsonForEachElementTest, ErrorsOfTheCallbackAndOfTheText) {
  int calls = 0;
  const auto failSecond = [&calls](std::string_view) -> Result<void> {
    if (++calls == 2) return Fail("second refused");
    return {};
  };
  EXPECT_THAT(ForEachElement("[1,2,3,4]", failSecond),
              ErrorIs(ErrorCode::Unknown, "second refused"));
  // The count shows that the walk stopped at the refusal and that 3 and 4 were not handed over.
  EXPECT_EQ(calls, 2);

  // Each of these texts has at most one good element, so the callback does not reach its second
  // call and the error can only come from the text. It must equal the one from Parse.
  for (const std::string text : {"[1,x]", "[1", "[1] 2", "[\"a\nb\"]"}) {
    calls = 0;
    EXPECT_THAT(ForEachElement(text, failSecond),
                ErrorIs(ErrorCode::Unknown, Parse(text).error().message()))
        << Quote(text);
  }
  // A valid text that is no array is an error too, not an empty walk.
  for (const std::string text : {R"({"a":1})", "1", "", "  "}) {
    EXPECT_THAT(ForEachElement(text, {}), ErrorIs(ErrorCode::Unknown, StartsWith("json: ")))
        << Quote(text);
  }
}

// ---- Records --------------------------------------------------------------

struct Message {
  std::int64_t id = 0;
  std::string source;
  std::string type;
  // Holds the member's JSON text as written, not a decoded value.
  std::string payload;
};

Result<void> DecodeMessage(std::string_view text, Message& m) {
  auto n = Parse(text);
  // A malformed text returns before any field is touched, so m is unchanged in that case.
  if (!n) return std::unexpected(n.error());
  // The fields write straight into m. They own their strings, so the results outlive the local
  // tree n.
  const Field fields[] = {
      Int64Field("id", m.id),
      StringField("source_driver_id", m.source),
      StringField("type", m.type),
      RawField("payload_json", m.payload),
  };
  return DecodeRecord(*n, fields);
}

TEST(JsonRecordTest, MatchesMembersExactlyThenByCaseFolding) {
  Message m;
  ASSERT_TRUE(DecodeMessage(R"({"ID":7,"Source_Driver_ID":"x","TYPE":"dimming.set","other":[1],
                              "payload_json" : { "value" : 55 } })",
                            m)
                  .has_value());
  EXPECT_EQ(m.id, 7);
  EXPECT_EQ(m.source, "x");
  EXPECT_EQ(m.type, "dimming.set");
  EXPECT_EQ(m.payload, R"({ "value" : 55 })");

  // Two fields that differ only in case: each takes its exact member, and a
  // member that matches neither exactly goes to the first that folds equal.
  std::string lower, upper;
  const Field fields[] = {StringField("name", lower), StringField("Name", upper)};
  // The members come in the opposite order to the fields, so taking the first name that folds
  // equal would swap the two values.
  ASSERT_TRUE(
      DecodeRecord(MustParse(R"({"Name":"exact","name":"also exact"})"), fields).has_value());
  EXPECT_EQ(lower, "also exact");
  EXPECT_EQ(upper, "exact");
  ASSERT_TRUE(DecodeRecord(MustParse(R"({"NAME":"folded"})"), fields).has_value());
  EXPECT_EQ(lower, "folded");
  // The second record has no member left for this field, so it keeps the value from the call
  // before.
  EXPECT_EQ(upper, "exact");

  std::string key;
  const Field kelvin[] = {StringField("key", key)};
  // U+212A, the Kelvin sign, folds to k, so matching names needs more than ASCII case rules.
  ASSERT_TRUE(DecodeRecord(MustParse("{\"\u212aEY\":\"v\"}"), kelvin).has_value());
  EXPECT_EQ(key, "v");
}

TEST(JsonRecordTest, RepeatedMemberLastWinsAndNullSetsNothing) {
  Message m;
  m.type = "kept";
  m.id = 3;
  ASSERT_TRUE(
      DecodeMessage(R"({"source_driver_id":"a","source_driver_id":"b","type":null,"id":null})", m)
          .has_value());
  EXPECT_EQ(m.source, "b");
  EXPECT_EQ(m.type, "kept");
  EXPECT_EQ(m.id, 3);

  // A null record counts as one without members: it succeeds and sets nothing.
  ASSERT_TRUE(DecodeMessage("null", m).has_value());
  EXPECT_EQ(m.source, "b");

  // A raw field is the exception to the null rule: it stores the four letters null like any other
  // JSON text.
  ASSERT_TRUE(DecodeMessage(R"({"payload_json":null})", m).has_value());
  EXPECT_EQ(m.payload, "null");
}

TEST(JsonRecordTest, WrongTypesFailAndTheFirstErrorIsReturned) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The first error is the first in the text, not in the list of fields: with type before id the
  // complaint is about type, though id is declared first.
  const Case cases[] = {
      {R"({"id":"7"})", R"(json: cannot decode string into number field "id")"},
      {R"({"id":1.5})", R"(json: number 1.5 is not an integer in field "id")"},
      {R"({"id":1e3})", R"(json: number 1e3 is not an integer in field "id")"},
      {R"({"type":5})", R"(json: cannot decode number into string field "type")"},
      {R"({"type":5,"id":"x"})", R"(json: cannot decode number into string field "type")"},
      {"[]", "json: cannot decode array into object"},
      {"\"x\"", "json: cannot decode string into object"},
  };
  for (const auto& c : cases) {
    Message m;
    auto r = DecodeMessage(c.in, m);
    EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, c.want)) << c.in;
  }

  // An error does not stop the other members.
  Message m;
  ASSERT_FALSE(
      DecodeMessage(R"({"id":"x","type":"dimming.set","source_driver_id":1})", m).has_value());
  EXPECT_EQ(m.type, "dimming.set");
  // A failed field keeps its value. The type in between was still set, although the members on
  // both sides of it failed.
  EXPECT_EQ(m.id, 0);
}

TEST(JsonRecordTest, ListAndObjectFields) {
  // Both targets start with content to show the difference: a list is replaced by what is read,
  // while an object is merged into the map.
  std::vector<std::string> list = {"old"};
  Object meta = {{"old", Value(1)}};
  const Field fields[] = {StringListField("delivered_to", list), ObjectField("meta_json", meta)};

  ASSERT_TRUE(
      DecodeRecord(
          MustParse(
              R"({"delivered_to":["a",null,"b"],"meta_json":{"controls":{"brightness":40}}})"),
          fields)
          .has_value());
  // A null element keeps its place as an empty string, so positions in the list do not shift.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(meta,
            (Object{{"controls", Value(Object{{"brightness", Value(40)}})}, {"old", Value(1)}}))
      << "an object adds its members to the map";

  ASSERT_TRUE(
      DecodeRecord(MustParse(R"({"delivered_to":null,"meta_json":null})"), fields).has_value());
  EXPECT_TRUE(list.empty()) << "a null list becomes empty";
  EXPECT_TRUE(meta.empty()) << "a null map becomes empty";

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"delivered_to":"a"})",
       R"(json: cannot decode string into string list field "delivered_to")"},
      {R"({"delivered_to":["a",1]})",
       R"(json: cannot decode number into string list field "delivered_to")"},
      {R"({"meta_json":[]})", R"(json: cannot decode array into object field "meta_json")"},
      {R"({"meta_json":{"a":{"b":1e400}}})", "json: number 1e400 out of range"},
  };
  for (const auto& c : cases) {
    list = {"kept"};
    auto r = DecodeRecord(MustParse(c.in), fields);
    EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, c.want)) << c.in;
    // In ["a",1] the first element is good, yet it must not reach the list: the target changes
    // only when the whole list has been read.
    EXPECT_EQ(list, std::vector<std::string>{"kept"});
  }
}

// A map field that repeats (also in other letter case) merges into the same
// map: a later object adds its members, a name in both takes the later value
// (shallowly), a later null empties the map. Other fields: the last wins.
TEST(JsonRecordTest, RepeatedMapMemberMergesIntoTheSameMap) {
  struct Case {
    std::string in;
    Object want;
  };
  const Value thirty(Object{{"brightness", Value(30)}});
  // Merging stops at the top level: controls with brightness 30 followed by controls with x leaves
  // x alone. A null clears what came before it but not what follows, so a, null, b ends with just
  // b.
  const Case cases[] = {
      {R"({"meta_json":{"controls":{"brightness":30}},"meta_json":null})", {}},
      {R"({"meta_json":{"controls":{"brightness":30}},"META_JSON":{"x":1}})",
       {{"controls", thirty}, {"x", Value(1)}}},
      {R"({"meta_json":{"controls":{"brightness":30}},"meta_json":{"controls":{"x":1}}})",
       {{"controls", Value(Object{{"x", Value(1)}})}}},
      {R"({"meta_json":{"a":1,"b":2},"Meta_Json":{"b":3,"c":4,"c":5}})",
       {{"a", Value(1)}, {"b", Value(3)}, {"c", Value(5)}}},
      {R"({"meta_json":null,"meta_json":{"controls":{"brightness":30}}})", {{"controls", thirty}}},
      {R"({"meta_json":{"a":1},"meta_json":{},"other":null})", {{"a", Value(1)}}},
      {R"({"meta_json":{"a":1},"meta_json":null,"meta_json":{"b":2}})", {{"b", Value(2)}}},
  };
  for (const auto& c : cases) {
    // Each case needs a new map, since decoding adds to what is there and would carry members
    // over.
    Object meta;
    const Field fields[] = {ObjectField("meta_json", meta)};
    ASSERT_TRUE(DecodeRecord(MustParse(c.in), fields).has_value()) << c.in;
    EXPECT_EQ(meta, c.want) << c.in;
  }

  // A later member that fails leaves what the earlier ones set.
  Object meta;
  const Field fields[] = {ObjectField("meta_json", meta)};
  auto r = DecodeRecord(MustParse(R"({"meta_json":{"a":1},"meta_json":{"b":1e400}})"), fields);
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "json: number 1e400 out of range"));
  // The failing object is dropped as a whole, so no b appears next to the a that was set before
  // it.
  EXPECT_EQ(meta, (Object{{"a", Value(1)}}));
}

}  // namespace
}  // namespace driversdk::json

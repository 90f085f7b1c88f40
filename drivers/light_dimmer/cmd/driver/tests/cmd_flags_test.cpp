/*
 * Checks the command-line flag parser: its usage text, its defaults, the argument forms it accepts
 * and the failures it reports. A fixture defines two string flags and keeps references to their
 * values, which Parse changes in place. Two parameterized tests run tables over that fixture, one
 * of accepted argument lists and one of refused ones. Each case gets a new fixture, so no value
 * carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags.hpp"

namespace {

using Kind = cmd::FlagParseFailure::Kind;

// Compared byte for byte, spaces and tabs included. Failure outputs end with this same text, so
// the failure table states just the line before it.
const std::string kUsage =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tPath to config JSON file\n"
    "  -device_id string\n"
    "    \tCore device UUID (assigned by controller-core)\n";

// Both expected values are stated in each case, so a flag that should have stayed untouched is
// checked as well.
struct ParseCase {
  // Becomes part of the gtest name, so it must be unique within its table and consist of letters
  // and digits.
  std::string name;
  std::vector<std::string> args;
  std::string deviceID;  // expected values after a successful parse
  std::string config;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class FlagSetTest : public ::testing::Test {
 protected:
  // Must stay above the two references: members are initialised in declaration order, and both
  // initialisers call String on this object.
  cmd::FlagSet flags{"prog"};
  // Defined in the opposite order of the usage text, which sorts by name.
  const std::string& deviceID =
      flags.String("device_id", "", "Core device UUID (assigned by controller-core)");
  const std::string& config = flags.String("config", "", "Path to config JSON file");
};

TEST_F(FlagSetTest, UsageListsFlagsInNameOrder) { EXPECT_EQ(flags.Usage(), kUsage); }

TEST_F(FlagSetTest, DefaultsHoldUntilSet) {
  cmd::FlagSet withDefault("p");
  // The reference follows the flag: it shows the default now and the parsed value after Parse,
  // without being fetched again.
  const std::string& v = withDefault.String("name", "fallback", "help");
  EXPECT_EQ(v, "fallback");
  std::vector<std::string> args = {"-name", "given"};
  ASSERT_TRUE(withDefault.Parse(args));
  EXPECT_EQ(v, "given");
}

class FlagParseTest : public FlagSetTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(FlagParseTest, SetsValues) {
  const ParseCase& c = GetParam();
  auto parsed = flags.Parse(c.args);
  // The error is read only when the assertion fails, as a successful result has none.
  ASSERT_TRUE(parsed) << parsed.error().output;
  EXPECT_EQ(deviceID, c.deviceID);
  EXPECT_EQ(config, c.config);
}

// A flag without "=" takes the next argument whatever it looks like: "-device_id", "-config", "x"
// sets the device ID to "-config", and the word "x" then ends the parse with config still empty.
// With "=", the first one splits, so "-config=a=b" gives "a=b". What follows a stop is not
// examined: the undefined "-x" after "run" is no error.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagParseTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}, "", ""},
        ParseCase{"OneDashNextArgument", {"-device_id", "d1", "-config", "c.json"}, "d1", "c.json"},
        ParseCase{"TwoDashesEquals", {"--device_id=d1", "--config=c.json"}, "d1", "c.json"},
        ParseCase{"MixedForms", {"--device_id", "d1", "-config=c.json"}, "d1", "c.json"},
        ParseCase{"ValueKeepsLaterEquals", {"-config=a=b"}, "", "a=b"},
        ParseCase{"EmptyValueAfterEquals", {"-device_id=", "-config", "c"}, "", "c"},
        ParseCase{"ValueMayLookLikeAFlag", {"-device_id", "-config", "x"}, "-config", ""},
        ParseCase{"ValuesUntrimmed", {"-device_id", "  ", "-config= c "}, "  ", " c "},
        ParseCase{"LastValueWins", {"-device_id", "a", "--device_id=b"}, "b", ""},
        ParseCase{"LastValueWinsEvenWhenEmpty", {"-device_id", "a", "-device_id="}, "", ""},
        ParseCase{"StopsAtWord", {"run", "-device_id", "d1"}, "", ""},
        ParseCase{"StopsAtWordAfterFlags", {"-device_id", "d1", "run", "-x"}, "d1", ""},
        ParseCase{"StopsAtLoneDash", {"-", "-device_id", "d1"}, "", ""},
        ParseCase{"StopsAfterDoubleDash", {"-config", "c", "--", "-device_id", "d1"}, "", "c"},
        ParseCase{"StopsAtEmptyArgument", {"", "-device_id", "d1"}, "", ""}),
    [](const auto& test) { return test.param.name; });

struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  Kind kind;
  std::string message;  // the line before the usage text; empty for help
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FlagFailureTest : public FlagSetTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FlagFailureTest, ReportsWithUsage) {
  const FailureCase& c = GetParam();
  auto parsed = flags.Parse(c.args);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind, c.kind);
  // Help prints the usage alone and exits with 0; a refusal puts its message and a newline before
  // the usage and exits with 2.
  EXPECT_EQ(parsed.error().output, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
  EXPECT_EQ(parsed.error().ExitStatus(), c.kind == Kind::Help ? 0 : 2);
}

// Messages about a known syntax name the flag with one dash however it was typed ("--config" is
// reported as "-config"), while a syntax error quotes the whole argument. The first problem ends
// the parse: "-h" wins over a later "-x", and "-y" is reported before the missing value of
// "-device_id".
INSTANTIATE_TEST_SUITE_P(
    Reactions, FlagFailureTest,
    ::testing::Values(
        FailureCase{"HelpShort", {"-h"}, Kind::Help, ""},
        FailureCase{"HelpLongTwoDashes", {"--help"}, Kind::Help, ""},
        FailureCase{"HelpWithValue", {"-help=yes"}, Kind::Help, ""},
        FailureCase{"HelpAfterFlags", {"-device_id", "d", "-h", "-x"}, Kind::Help, ""},
        FailureCase{"Undefined", {"-x"}, Kind::Invalid, "flag provided but not defined: -x"},
        FailureCase{"UndefinedWithValue",
                    {"--verbose=1"},
                    Kind::Invalid,
                    "flag provided but not defined: -verbose"},
        FailureCase{"UndefinedIsCaseSensitive",
                    {"-Device_ID", "d"},
                    Kind::Invalid,
                    "flag provided but not defined: -Device_ID"},
        FailureCase{
            "MissingValue", {"-device_id"}, Kind::Invalid, "flag needs an argument: -device_id"},
        FailureCase{"MissingValueTwoDashes",
                    {"-device_id", "d", "--config"},
                    Kind::Invalid,
                    "flag needs an argument: -config"},
        FailureCase{
            "ThreeDashes", {"---device_id=d"}, Kind::Invalid, "bad flag syntax: ---device_id=d"},
        FailureCase{"NameStartsWithEquals", {"-=d"}, Kind::Invalid, "bad flag syntax: -=d"},
        FailureCase{"TwoDashesThenEquals", {"--=d"}, Kind::Invalid, "bad flag syntax: --=d"},
        FailureCase{"FirstErrorDecides",
                    {"-y", "-device_id"},
                    Kind::Invalid,
                    "flag provided but not defined: -y"}),
    [](const auto& test) { return test.param.name; });

}  // namespace

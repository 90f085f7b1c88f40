// The environment resolution and the reading of the configuration file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "config_file.hpp"
#include "environment.hpp"
#include "support/env_and_lines.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using Env = testkit::EnvTable;
using testkit::LookupIn;

using driversdk::ErrorCode;
using testkit::ErrorIs;
using testkit::IsOkAndHolds;

// The env table and deviceID are the inputs; the other three strings are the expected results. A
// variable missing from the table counts as unset.
struct EnvCase {
  std::string name;
  Env env;
  std::string deviceID;
  std::string coreAddr;
  std::string driverID;
  std::string externalDeviceKey;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class ResolveTest : public ::testing::TestWithParam<EnvCase> {};

// The resolvers read a table instead of the process's environment, so no case can leak into
// another. Each row checks all three results, which also shows that one group of variables does
// not disturb the others.
TEST_P(ResolveTest, TrimsAndFallsBack) {
  const EnvCase& c = GetParam();
  auto env = LookupIn(c.env);
  EXPECT_EQ(cmd::ResolveCoreGRPCAddr(env), c.coreAddr);
  EXPECT_EQ(cmd::ResolveDriverID(env), c.driverID);
  EXPECT_EQ(cmd::ResolveExternalDeviceKey(c.deviceID, env), c.externalDeviceKey);
}

// A value of nothing but white space counts as unset, and that includes tab, newline and the
// no-break space U+00A0. The core address is the first usable one of three variables and is empty
// when there is none; the driver ID falls back to "light_dimmer". The device key falls back to the
// device ID exactly as given, so " dev " keeps its blanks although a key from the environment is
// trimmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveTest,
    ::testing::Values(
        EnvCase{"NothingSet", {}, "dev", "", "light_dimmer", "dev"},
        EnvCase{"FirstChoiceTrimmed",
                {{"CORE_GRPC_ADDR", " a:1\t"},
                 {"CONTROLLER_CORE_GRPC_ADDR", "b:2"},
                 {"GRPC_ADDR", "c:3"}},
                "dev",
                "a:1",
                "light_dimmer",
                "dev"},
        EnvCase{
            "BlankFirstFallsToSecond",
            {{"CORE_GRPC_ADDR", "  "}, {"CONTROLLER_CORE_GRPC_ADDR", "b:2"}, {"GRPC_ADDR", "c:3"}},
            "dev",
            "b:2",
            "light_dimmer",
            "dev"},
        EnvCase{
            "BlankTwoFallToThird",
            {{"CORE_GRPC_ADDR", ""}, {"CONTROLLER_CORE_GRPC_ADDR", "\n"}, {"GRPC_ADDR", " c:3 "}},
            "dev",
            "c:3",
            "light_dimmer",
            "dev"},
        EnvCase{
            "AllBlank",
            {{"CORE_GRPC_ADDR", " "}, {"CONTROLLER_CORE_GRPC_ADDR", "\t"}, {"GRPC_ADDR", "\u00a0"}},
            "dev",
            "",
            "light_dimmer",
            "dev"},
        EnvCase{"DriverIDTrimmed", {{"DRIVER_ID", " other "}}, "dev", "", "other", "dev"},
        EnvCase{"DriverIDBlank", {{"DRIVER_ID", "   "}}, "dev", "", "light_dimmer", "dev"},
        EnvCase{"KeyTrimmed",
                {{"EXTERNAL_DEVICE_KEY", " key-1 "}},
                " dev ",
                "",
                "light_dimmer",
                "key-1"},
        EnvCase{"BlankKeyGivesUntrimmedDeviceID",
                {{"EXTERNAL_DEVICE_KEY", " "}},
                " dev ",
                "",
                "light_dimmer",
                " dev "},
        EnvCase{"BlankDeviceIDStaysBlank", {}, "   ", "", "light_dimmer", "   "}),
    [](const auto& test) { return test.param.name; });

TEST(ResolveCoreHTTPBaseURLTest, TrimsFallsBackAndDropsTrailingSlashes) {
  struct Case {
    std::optional<std::string> first;   // CORE_HTTP_ADDR
    std::optional<std::string> second;  // CONTROLLER_CORE_HTTP_ADDR
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "http://127.0.0.1:8090"},
      {"", "", "http://127.0.0.1:8090"},
      {" \t\n", "  ", "http://127.0.0.1:8090"},
      {"http://a:1", "http://b:2", "http://a:1"},
      {"  ", "http://b:2", "http://b:2"},
      {std::nullopt, " http://b:2/ ", "http://b:2"},
      {"http://a:1//", std::nullopt, "http://a:1"},
      {"http://a:1/prefix/", std::nullopt, "http://a:1/prefix"},
      {"\u00a0http://a:1\u3000", std::nullopt, "http://a:1"},
  };
  for (const Case& c : cases) {
    Env env;
    // Nothing leaves the variable out of the table, which is a different input from an empty
    // string.
    if (c.first) env["CORE_HTTP_ADDR"] = *c.first;
    if (c.second) env["CONTROLLER_CORE_HTTP_ADDR"] = *c.second;
    EXPECT_EQ(cmd::ResolveCoreHTTPBaseURL(LookupIn(env)), c.want)
        << c.first.value_or("<unset>") << " | " << c.second.value_or("<unset>");
    // The same from the process's own environment, into a string that held
    // something else.
    for (const auto& [name, value] :
         {std::pair{"CORE_HTTP_ADDR", c.first}, std::pair{"CONTROLLER_CORE_HTTP_ADDR", c.second}}) {
      // Overwriting or unsetting both variables for each case keeps the previous case's values
      // from showing through.
      ASSERT_EQ(value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name), 0);
    }
    // Longer than each expected result, so an append or leftover tail would fail the comparison.
    std::string url = "http://stale.example:1/a/much/longer/url/than/any/above";
    cmd::WriteCoreHTTPBaseURL(url);
    EXPECT_EQ(url, c.want) << c.first.value_or("<unset>") << " | " << c.second.value_or("<unset>");
  }
  // Tests that run later in this process must not see the last case's addresses.
  ASSERT_EQ(::unsetenv("CORE_HTTP_ADDR"), 0);
  ASSERT_EQ(::unsetenv("CONTROLLER_CORE_HTTP_ADDR"), 0);
}

class ReadWholeFileTest : public ::testing::Test {
 protected:
  // The stream is a temporary: it is flushed and closed at the end of its statement, so the
  // content is complete before the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    auto path = dir / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  testkit::TempDir dir{"cmd_inputs_test"};
};

TEST_F(ReadWholeFileTest, ReturnsContentByteForByte) {
  // An empty file is a success with empty content, not an error. The literal with a NUL needs its
  // length of 5, or the string would end after "a". The 204800-byte content catches a reader that
  // stops after one smaller block.
  const std::string contents[] = {"", "   ", "{\"initial_brightness\":42}\n",
                                  std::string("a\0b\r\n", 5), std::string(200 * 1024, 'x')};
  for (const std::string& content : contents) {
    auto read = cmd::ReadWholeFile(write("c.json", content));
    EXPECT_THAT(read, IsOkAndHolds(content));
  }
}

TEST_F(ReadWholeFileTest, NamesOperationAndPathOnFailure) {
  const std::string missing = (dir / "missing.json").string();
  // "file" is a regular file, so a path below it fails in open for a different reason than a
  // missing name does.
  const std::string notADir = write("file", "x") + "/below.json";
  // Opening a directory for reading succeeds on Linux and the failure comes from the read, which
  // is why the third message begins with "read" and not "open".
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {notADir, "open " + notADir + ": not a directory"},
      {dir.Path().string(), "read " + dir.Path().string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto read = cmd::ReadWholeFile(c.path);
    // All three failures share one code, so only the message tells the caller what went wrong.
    EXPECT_THAT(read, ErrorIs(ErrorCode::Unknown, c.message)) << c.path;
  }
}

}  // namespace

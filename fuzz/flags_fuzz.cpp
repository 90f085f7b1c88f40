// The command-line flag parser with the driver's two flags, on arguments cut
// from the input at its NUL bytes.
//
// Properties:
// - a parse succeeds, asks for help (status 0, exactly the usage text) or
//   fails (status 2, one error line of a known kind, then the usage text);
// - help is asked for only by an argument -h or -help (one or two dashes);
// - after a successful parse each flag holds its default or a value that
//   was given: a whole argument or what follows "=" in one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flags.hpp"
#include "support/check.hpp"
#include "support/text.hpp"

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool AsksForHelp(std::string_view arg) {
  if (StartsWith(arg, "--")) {
    arg.remove_prefix(2);
  } else if (StartsWith(arg, "-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  arg = arg.substr(0, arg.find('='));
  return arg == "h" || arg == "help";
}

bool WasGiven(const std::string& value, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == value) return true;
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos && std::string_view(arg).substr(eq + 1) == value) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No bytes: no arguments at all.
  const std::vector<std::string> args =
      size == 0 ? std::vector<std::string>() : fuzz::SplitAtNul(fuzz::AsText(data, size));

  cmd::FlagSet flags("light_dimmer_driver");
  const std::string& deviceID =
      flags.String("device_id", "", "Core device UUID (assigned by controller-core)");
  const std::string& configPath = flags.String("config", "", "Path to config JSON file");
  const std::string usage = flags.Usage();
  FUZZ_CHECK(StartsWith(usage, "Usage of light_dimmer_driver:\n"), "the usage text has its head");

  auto parsed = flags.Parse(args);
  if (parsed) {
    FUZZ_CHECK(deviceID.empty() || WasGiven(deviceID, args), "-device_id holds a given value");
    FUZZ_CHECK(configPath.empty() || WasGiven(configPath, args), "-config holds a given value");
    return 0;
  }

  const cmd::FlagParseFailure& failure = parsed.error();
  FUZZ_CHECK(!failure.output.empty(), "a failed parse has something to say");
  const int status = failure.ExitStatus();
  FUZZ_CHECK(status == 0 || status == 2, "exit status 0 or 2");
  if (failure.kind == cmd::FlagParseFailure::Kind::Help) {
    FUZZ_CHECK(status == 0, "help exits 0");
    FUZZ_CHECK(failure.output == usage, "help is the usage text");
    bool asked = false;
    for (const std::string& arg : args) asked = asked || AsksForHelp(arg);
    FUZZ_CHECK(asked, "help only when asked for");
    return 0;
  }
  FUZZ_CHECK(failure.kind == cmd::FlagParseFailure::Kind::Invalid && status == 2,
             "a command-line error exits 2");
  const std::string_view out = failure.output;
  FUZZ_CHECK(out.size() > usage.size() && out.substr(out.size() - usage.size()) == usage,
             "the usage text ends an error");
  const std::string_view line = out.substr(0, out.size() - usage.size());
  FUZZ_CHECK(line.back() == '\n', "the error line ends in a line feed");
  FUZZ_CHECK(StartsWith(line, "bad flag syntax: -") ||
                 StartsWith(line, "flag provided but not defined: -") ||
                 StartsWith(line, "flag needs an argument: -"),
             "the error line is of a known kind");
  return 0;
}

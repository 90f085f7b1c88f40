// A small command-line flag parser for named text flags.
//
// A flag is written as its name after one or two dashes, with its value
// either in the next argument or after "=" in the same argument. Parsing
// stops before the first argument that is not a flag (a lone "-" counts as
// one) or after "--"; whatever follows is left alone. A flag given twice
// keeps its last value. "-h" and "-help" (with one or two dashes) ask for the
// usage text unless flags of those names are defined.
//
// The parser writes nothing itself: a failed parse carries the exact text
// for standard error and the exit status the process should end with.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace cmd {

// Why parsing ended early, with what to show the user.
struct FlagParseFailure {
  enum class Kind {
    Help,     // usage was asked for: exit status 0
    Invalid,  // a command-line error: exit status 2
  };
  Kind kind;
  // For Help the usage text; for Invalid the error line followed by it.
  std::string output;

  int ExitStatus() const { return kind == Kind::Help ? 0 : 2; }
};

class FlagSet {
 public:
  // `programName` heads the usage text ("Usage of <programName>:").
  explicit FlagSet(std::string programName);

  // Defines a text flag. The returned reference stays valid for the life of
  // the FlagSet and holds `defaultValue` until a parse sets the flag.
  const std::string& String(std::string name, std::string defaultValue, std::string help);

  // Parses `args` (the arguments after the program name).
  [[nodiscard]] std::expected<void, FlagParseFailure> Parse(std::span<const std::string> args);

  // "Usage of <program>:" and, per flag in ascending order of name,
  // "  -NAME string" and "    \tHELP", each line ending in a line feed.
  std::string Usage() const;

 private:
  struct Flag {
    std::string value;
    std::string help;
  };

  FlagParseFailure Invalid(std::string message) const;

  std::string programName_;
  // A std::map keeps names sorted for the usage text and keeps every value's
  // address stable for the references handed out by String.
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace cmd

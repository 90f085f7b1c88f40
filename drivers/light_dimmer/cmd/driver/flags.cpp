/*
 * Collects text flags in a sorted map and fills them from the argument list. Flags have to be
 * defined before parsing, since an unknown name ends it with an error. Parsing writes into the
 * same map entries whose references the caller already holds, so results need no getter. Both
 * kinds of failure carry the usage text built from that map.
 */
#include "flags.hpp"

#include <utility>

namespace cmd {

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

const std::string& FlagSet::String(std::string name, std::string defaultValue, std::string help) {
  // Defining a name again reuses its entry, so earlier references then show the new default.
  Flag& flag = flags_[std::move(name)];
  flag.value = std::move(defaultValue);
  flag.help = std::move(help);
  return flag.value;
}

// Works left to right: in "--config=a=b" two dashes are dropped, the first "=" splits the rest,
// and `config` gets "a=b". Flags set before a failing argument keep their new values.
std::expected<void, FlagParseFailure> FlagSet::Parse(std::span<const std::string> args) {
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" and anything without a leading dash end the flags.
    if (arg.size() < 2 || arg[0] != '-') return {};
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return {};  // "--" ends the flags and is consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(Invalid("bad flag syntax: " + arg));
    }
    // Moves past the flag itself, so that `args[next]` below is the candidate for its value.
    ++next;

    bool hasValue = false;
    std::string_view value;
    // The name itself cannot begin with "=", so the search starts after it.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto flag = flags_.find(name);
    // The map is asked first, so a defined `h` or `help` is an ordinary flag and does not bring up
    // the usage text.
    if (flag == flags_.end()) {
      if (name == "h" || name == "help") {
        return std::unexpected(FlagParseFailure{FlagParseFailure::Kind::Help, Usage()});
      }
      return std::unexpected(Invalid("flag provided but not defined: -" + std::string(name)));
    }
    if (!hasValue) {
      // The next argument is the value, whatever it looks like.
      if (next == args.size()) {
        return std::unexpected(Invalid("flag needs an argument: -" + std::string(name)));
      }
      value = args[next++];
    }
    // Assigns in place, which keeps the references from String valid. With "-name=" the value is
    // set to empty, overriding a default.
    flag->second.value = std::string(value);
  }
  return {};
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + programName_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name + " string\n";
    text += "    \t" + flag.help + "\n";
  }
  return text;
}

FlagParseFailure FlagSet::Invalid(std::string message) const {
  return FlagParseFailure{FlagParseFailure::Kind::Invalid, std::move(message) + "\n" + Usage()};
}

}  // namespace cmd

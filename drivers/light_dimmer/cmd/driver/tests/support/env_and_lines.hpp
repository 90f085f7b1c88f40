// Small helpers the process entry's tests share: an environment given as a
// table, and the standard logger's line layout.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "environment.hpp"

namespace testkit {

// Names and values of an environment, looked up by LookupIn.
using EnvTable = std::map<std::string, std::string, std::less<>>;

// Looks names up in `env`, which must outlive the lookup.
inline cmd::EnvLookup LookupIn(const EnvTable& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

// A line as the standard logger writes it (without a journal priority).
inline bool IsLogLine(const std::string& line) {
  static const std::regex layout(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (DEBUG|INFO|WARN|ERROR) .*)");
  return std::regex_match(line, layout);
}

}  // namespace testkit

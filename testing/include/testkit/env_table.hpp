// An environment given as a table, for the code that takes a lookup of the
// environment instead of reading the process's own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

// Names and values of an environment, looked up by LookupIn.
using EnvTable = std::map<std::string, std::string, std::less<>>;

// Looks names up in `env`, which must outlive the lookup; nullopt for a name
// it does not hold.
inline std::function<std::optional<std::string>(std::string_view name)> LookupIn(
    const EnvTable& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace testkit

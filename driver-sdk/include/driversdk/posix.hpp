// Small helpers over the C library's calls, shared by the SDK and the driver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace driversdk {

// The C library's text for an errno value: "Connection refused".
std::string ErrnoText(int err);

// Writes all of `text` to `fd`, going on after an interrupted or partial
// write, so a reader of a pipe sees a line at once and whole. A failed write
// ends it silently: its callers (the log, the last words of a process) have
// nowhere left to report it.
void WriteAll(int fd, std::string_view text);

// Looks a variable of an environment up; nullopt when it is unset. Code that
// reads settings takes one, so that its tests can hand it a table.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup of the process's own environment.
std::optional<std::string> ProcessEnv(std::string_view name);

}  // namespace driversdk

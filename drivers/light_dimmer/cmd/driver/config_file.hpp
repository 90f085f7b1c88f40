// Reading the configuration file.
#pragma once

#include <string>

#include "driversdk/error.hpp"

namespace cmd {

// The whole content of the file at `path`, unexamined (an empty file gives an
// empty text). On failure the system's error text, naming the operation and
// the path, as in "open /etc/x.json: no such file or directory".
[[nodiscard]] driversdk::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace cmd

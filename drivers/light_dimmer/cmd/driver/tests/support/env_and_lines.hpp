// Small helpers the process entry's tests share: an environment given as a
// table (from the test kit), and the standard logger's line layout.
#pragma once

#include <regex>
#include <string>

#include "testkit/env_table.hpp"

namespace testkit {

// A line as the standard logger writes it (without a journal priority).
inline bool IsLogLine(const std::string& line) {
  static const std::regex layout(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} (DEBUG|INFO|WARN|ERROR) .*)");
  return std::regex_match(line, layout);
}

}  // namespace testkit

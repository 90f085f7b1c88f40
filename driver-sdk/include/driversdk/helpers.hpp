// The SDK's standard logger and system clock.
#pragma once

#include <memory>

#include "driversdk/deps.hpp"

namespace driversdk {

// A new, independent logger that writes one line per call to standard
// output, in one write(2), as
//   2026/12/15 04:57:51.123456 LEVEL msg [v1 v2 ...]
// (local time; the bracketed list only when kv holds values; a line feed is
// appended unless msg already ends with one). The logger's own mutex is held
// from formatting until the write has returned.
std::shared_ptr<Logger> NewStdLogger();

// The same logger writing to another file descriptor (tests use a pipe).
std::shared_ptr<Logger> NewStdLoggerToFd(int fd);

// Now() is the operating system's wall-clock time.
class systemClock final : public Clock {
 public:
  TimePoint Now() override;
};

}  // namespace driversdk

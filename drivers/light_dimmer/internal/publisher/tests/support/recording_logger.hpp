// A Logger that keeps every line it is given, for the publisher tests to
// inspect.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "driversdk/deps.hpp"

namespace testkit {

struct LoggedLine {
  std::string level;
  std::string msg;
  driversdk::LogValues kv;
};

class RecordingLogger final : public driversdk::Logger {
 public:
  void Debug(std::string_view msg, driversdk::LogValues kv = {}) override { add("DEBUG", msg, kv); }
  void Error(std::string_view msg, driversdk::LogValues kv = {}) override { add("ERROR", msg, kv); }
  void Info(std::string_view msg, driversdk::LogValues kv = {}) override { add("INFO", msg, kv); }
  void Warn(std::string_view msg, driversdk::LogValues kv = {}) override { add("WARN", msg, kv); }

  // Returns a copy taken under the lock, so a test can walk it while other threads go on logging;
  // later lines don't show up in it.
  std::vector<LoggedLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // The four level methods end here, with no filtering by level. `kv` refers to the caller's own
  // by-value parameter, so moving from it is harmless, and `msg` is copied because a view doesn't
  // own its text.
  void add(std::string level, std::string_view msg, driversdk::LogValues& kv) {
    std::lock_guard lock(mu_);
    lines_.push_back({std::move(level), std::string(msg), std::move(kv)});
  }

  mutable std::mutex mu_;
  std::vector<LoggedLine> lines_;
};

}  // namespace testkit

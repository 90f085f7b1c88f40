// The Logger a driver is handed, the values of its key/value lists, and the
// SDK's standard logger.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driversdk/error.hpp"

namespace driversdk {

// One value of a log line's key/value list, written in its plain text form.
class LogValue {
 public:
  using Data = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Error>;
  LogValue(std::string s) : data_(std::move(s)) {}
  LogValue(std::string_view s) : data_(std::string(s)) {}
  LogValue(const char* s) : data_(std::string(s)) {}
  LogValue(int v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(long v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(long long v) : data_(static_cast<std::int64_t>(v)) {}
  LogValue(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(unsigned long v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(unsigned long long v) : data_(static_cast<std::uint64_t>(v)) {}
  LogValue(double v) : data_(v) {}
  LogValue(bool v) : data_(v) {}
  LogValue(Error e) : data_(std::move(e)) {}

  const Data& data() const { return data_; }
  // The plain text form: a text unchanged, an error as its message, a number
  // in its shortest form, a flag as true/false.
  std::string ToText() const;

 private:
  Data data_;
};

using LogValues = std::vector<LogValue>;

// Four levels, none filtered. `kv` alternates keys and values by convention.
// Calls may come from any thread.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Error(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Info(std::string_view msg, LogValues kv = {}) = 0;
  virtual void Warn(std::string_view msg, LogValues kv = {}) = 0;
};

// What a standard logger writes before each line's date.
enum class LinePrefix {
  None,
  // The line's syslog priority as a journal stream reads it: "<7>" DEBUG,
  // "<6>" INFO, "<4>" WARN, "<3>" ERROR. The journal strips it and stores the
  // priority; for the host to choose only when its standard output is the
  // journal's stream.
  SyslogPriority,
};

// A new, independent logger that writes one line per call to standard
// output, in one write(2), as
//   2026/12/15 04:57:51.123456 LEVEL msg [v1 v2 ...]
// (local time; the bracketed list only when kv holds values; a line feed is
// appended unless msg already ends with one), with `prefix` before it. The
// logger's own mutex is held from formatting until the write has returned.
std::shared_ptr<Logger> NewStdLogger(LinePrefix prefix = LinePrefix::None);

// The same logger writing to another file descriptor (tests use a pipe).
std::shared_ptr<Logger> NewStdLoggerToFd(int fd, LinePrefix prefix = LinePrefix::None);

}  // namespace driversdk

/*
 * Turns each log call into one line of text on a file descriptor. The four level methods share one
 * printf, which builds the line from an optional priority, a local timestamp, the level, the
 * message and the values in brackets, then writes it under a mutex. There is no filtering by
 * level. The two factory functions at the end hand the logger out as a shared Logger.
 */
#include "driversdk/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "driversdk/posix.hpp"
#include "driversdk/thread_annotations.hpp"

namespace driversdk {

std::string LogValue::ToText() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[32];
      // to_chars gives the shortest text that reads back as the same double and adds no
      // terminator, so the string is built from the range up to r.ptr.
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return {buf, r.ptr};
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const Error& e) const { return e.message(); }
  };
  return std::visit(Visitor{}, data_);
}

namespace {

// "2026/12/15 04:57:51.123456 " in local time.
void AppendHeader(std::string& out) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto sinceEpoch = now.time_since_epoch();
  // floor rounds down even before the epoch, which keeps the microseconds from going negative:
  // -0.25 s becomes -1 s and 750000 us.
  const auto secs = floor<seconds>(sinceEpoch);
  const auto micros = duration_cast<microseconds>(sinceEpoch - secs).count();
  const auto t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<long long>(micros));
  out.append(buf, static_cast<std::size_t>(n));
}

// A level's name and its syslog priority (sd-daemon(3)'s "<N>" prefix).
struct Level {
  std::string_view name;
  std::string_view priority;
};
constexpr Level kDebug{"DEBUG", "<7>"};
constexpr Level kInfo{"INFO", "<6>"};
constexpr Level kWarn{"WARN", "<4>"};
constexpr Level kError{"ERROR", "<3>"};

// The descriptor is borrowed: nothing here closes it, so it must stay open as long as the logger
// is in use.
class stdLogger final : public Logger {
 public:
  stdLogger(int fd, LinePrefix prefix) : fd_(fd), prefix_(prefix) {}

  void Debug(std::string_view msg, LogValues kv) override { printf(kDebug, msg, kv); }
  void Error(std::string_view msg, LogValues kv) override { printf(kError, msg, kv); }
  void Info(std::string_view msg, LogValues kv) override { printf(kInfo, msg, kv); }
  void Warn(std::string_view msg, LogValues kv) override { printf(kWarn, msg, kv); }

 private:
  // Held from formatting until the write returns, so lines never interleave
  // and appear in the order the calls took the lock.
  void printf(const Level& level, std::string_view msg, const LogValues& kv)
      DRIVERSDK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::string line;
    // Only an estimate to spare reallocations; the 64 covers the fixed parts, and a value that
    // outgrows its 32 just makes the string grow.
    std::size_t size = 64 + msg.size();
    for (const LogValue& v : kv) {
      const auto* text = std::get_if<std::string>(&v.data());
      size += 1 + (text != nullptr ? text->size() : 32);
    }
    line.reserve(size);
    // The priority has to be the very start of the line to be read as a prefix.
    if (prefix_ == LinePrefix::SyslogPriority) line.append(level.priority);
    // The clock is read under the lock, so timestamps are taken in the order the lines are
    // written.
    AppendHeader(line);
    line.append(level.name);
    line.push_back(' ');
    line.append(msg);
    if (!kv.empty()) {
      line.append(" [");
      for (std::size_t i = 0; i < kv.size(); ++i) {
        if (i > 0) line.push_back(' ');
        // A text goes in as it is, without a copy of its own.
        if (const auto* text = std::get_if<std::string>(&kv[i].data())) {
          line.append(*text);
        } else {
          line.append(kv[i].ToText());
        }
      }
      line.push_back(']');
    }
    // A message that brings its own newline gets no second one; after a value list the last
    // character is ']', so one is added. The header keeps line from being empty here.
    if (line.back() != '\n') line.push_back('\n');
    WriteAll(fd_, line);  // a failed write is dropped: logging never fails
  }

  const int fd_;
  const LinePrefix prefix_;
  // Guards no field: it orders the lines written to fd_.
  Mutex mu_;
};

}  // namespace

std::shared_ptr<Logger> NewStdLogger(LinePrefix prefix) {
  return NewStdLoggerToFd(STDOUT_FILENO, prefix);
}

std::shared_ptr<Logger> NewStdLoggerToFd(int fd, LinePrefix prefix) {
  return std::make_shared<stdLogger>(fd, prefix);
}

}  // namespace driversdk

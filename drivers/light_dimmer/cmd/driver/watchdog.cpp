#include "watchdog.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "driversdk/text.hpp"

namespace cmd {
namespace {

// A decimal number without sign or blanks inside, trimmed around.
template <typename T>
std::optional<T> Decimal(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view text = driversdk::TrimSpace(*raw);
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.starts_with('-')) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogInterval(pid_t self, const EnvLookup& env) {
  if (std::optional<std::string> pid = env("WATCHDOG_PID")) {
    const auto named = Decimal<std::int64_t>(pid);
    if (!named || *named != self) return std::nullopt;
  }
  const auto usec = Decimal<std::uint64_t>(env("WATCHDOG_USEC"));
  if (!usec || *usec == 0 ||
      *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*usec));
}

bool LoopsAlive(SteadyClock::time_point now, std::optional<SteadyClock::time_point> lastControl,
                std::optional<SteadyClock::time_point> lastMessage) {
  return lastControl && lastMessage && now - *lastControl <= kControlLoopLimit &&
         now - *lastMessage <= kMessageLoopLimit;
}

SteadyClock::duration NotifierPeriod(std::optional<std::chrono::microseconds> watchdog) {
  SteadyClock::duration period = std::chrono::seconds(1);
  if (watchdog && *watchdog / 2 < period) period = *watchdog / 2;
  // A watchdog of a microsecond or two still gets a period above zero.
  return std::max<SteadyClock::duration>(period, std::chrono::microseconds(1));
}

bool KeepAliveDue(SteadyClock::time_point now, std::optional<SteadyClock::time_point> lastSent,
                  std::chrono::microseconds interval, SteadyClock::duration period) {
  if (!lastSent) return true;
  return now - *lastSent + period / 2 >= interval / 2;
}

}  // namespace cmd

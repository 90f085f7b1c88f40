/*
 * Reads the settings a service manager leaves in the environment and acts on them: messages to a
 * notification socket, watchdog timing, and a check whether a descriptor is the journal's stream.
 * Missing or malformed watchdog and journal settings yield an empty or negative result, while a
 * bad socket address is kept and surfaces at each Send. The interval from WatchdogInterval caps
 * the period NotifierPeriod returns, and KeepAliveDue weighs both against the time of the last
 * send.
 */
#include "driversdk/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driversdk/text.hpp"

namespace driversdk {
namespace {

// A whole decimal number: digits only, no sign, nothing before or after
// them. The watchdog's settings are trimmed before they come here; the
// journal's stream is read as it is.
template <typename T>
std::optional<T> Decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars already refuses empty text, a leading plus or blank, and a value too large for T.
  // The end check refuses "12x"; the minus check matters for a signed T, where "-5" would
  // otherwise parse.
  if (ec != std::errc() || end != text.data() + text.size() || text.starts_with('-')) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// --- The notification socket --------------------------------------------------

Result<NotifyAddress> ParseNotifyAddress(std::string_view value) {
  NotifyAddress out;
  out.addr.sun_family = AF_UNIX;
  if (value.size() < 2 || (value.front() != '/' && value.front() != '@')) {
    return Fail("not an absolute path or an abstract name");
  }
  // An abstract name has no terminating NUL; a path keeps one.
  const bool abstract = value.front() == '@';
  // With Linux's 108-byte sun_path, a path may have 107 characters, an abstract name 108 including
  // the '@'.
  if (value.size() + (abstract ? 0 : 1) > sizeof out.addr.sun_path) {
    return Fail("too long for a socket address");
  }
  std::memcpy(out.addr.sun_path, value.data(), value.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  // For an abstract name every byte within the length is part of the name, so the length must stop
  // right after it: "@ab" counts 3 bytes past the offset, "/ab" 4 with its NUL.
  out.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
  return out;
}

// Returns null when the variable is unset or blank. A malformed name still gives an object, so
// that Send can report why it fails.
std::unique_ptr<NotifySocket> NotifySocket::FromEnvironment(std::shared_ptr<Logger> log,
                                                            const EnvLookup& env) {
  std::optional<std::string> raw = env("NOTIFY_SOCKET");
  if (!raw) return nullptr;
  std::string_view name = TrimSpace(*raw);
  if (name.empty()) return nullptr;
  return std::make_unique<NotifySocket>(std::string(name), std::move(log));
}

// Parses name_, not the parameter, which has been moved from by then; name_ must therefore be
// declared before address_. Neither a bad address nor a failed socket call throws here.
NotifySocket::NotifySocket(std::string name, std::shared_ptr<Logger> log)
    : name_(std::move(name)), log_(std::move(log)), address_(ParseNotifyAddress(name_)) {
  if (!address_) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) socketErrno_ = errno;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::Send(std::string_view message) {
  std::string failure;
  if (!address_) {
    failure = address_.error().message();
  } else if (fd_ < 0) {
    failure = "socket: " + ErrnoText(socketErrno_);
  } else {
    // MSG_DONTWAIT makes a full receiver queue an error instead of a stall for the caller.
    const ssize_t sent =
        ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_->addr), address_->length);
    if (sent == static_cast<ssize_t>(message.size())) return true;
    failure = sent < 0 ? "send: " + ErrnoText(errno) : "send: message cut short";
  }
  // The exchange lets one failure per object through to the log, even when several threads fail at
  // once.
  if (log_ && !failureLogged_.exchange(true)) {
    log_->Debug("notify socket unusable", {"socket", name_, "err", failure});
  }
  return false;
}

// --- The watchdog ----------------------------------------------------------------

std::optional<std::chrono::microseconds> WatchdogInterval(pid_t self, const EnvLookup& env) {
  // An absent WATCHDOG_PID is accepted, but one that is unreadable or names another process
  // disables the watchdog, as when a child inherits its parent's environment.
  if (std::optional<std::string> pid = env("WATCHDOG_PID")) {
    const auto named = Decimal<std::int64_t>(TrimSpace(*pid));
    if (!named || *named != self) return std::nullopt;
  }
  const std::optional<std::string> usecText = env("WATCHDOG_USEC");
  const auto usec = usecText ? Decimal<std::uint64_t>(TrimSpace(*usecText)) : std::nullopt;
  // The upper bound keeps the cast to a signed count below from going negative.
  if (!usec || *usec == 0 ||
      *usec > static_cast<std::uint64_t>(std::chrono::microseconds::max().count())) {
    return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(*usec));
}

std::chrono::steady_clock::duration NotifierPeriod(
    std::optional<std::chrono::microseconds> watchdog) {
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
  // Half the interval applies only below one second: 30 s leaves the period at 1 s, 500 ms makes
  // it 250 ms.
  if (watchdog && *watchdog / 2 < period) period = *watchdog / 2;
  // A watchdog of a microsecond or two still gets a period above zero.
  return std::max<std::chrono::steady_clock::duration>(period, std::chrono::microseconds(1));
}

bool KeepAliveDue(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point> lastSent,
                  std::chrono::microseconds interval, std::chrono::steady_clock::duration period) {
  if (!lastSent) return true;
  // Half a period of slack keeps a slightly early wake from putting the send off by a whole
  // period: with an interval of 10 s and a period of 1 s, a send is due from 4.5 s on.
  return now - *lastSent + period / 2 >= interval / 2;
}

// --- The journal's stream --------------------------------------------------------

bool IsJournalStream(int fd, const std::optional<std::string>& journalStream) {
  if (!journalStream) return false;
  const std::string_view value = *journalStream;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = Decimal<std::uint64_t>(value.substr(0, colon));
  const auto ino = Decimal<std::uint64_t>(value.substr(colon + 1));
  if (!dev || !ino) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both numbers must match, so a descriptor redirected elsewhere is refused even though the
  // variable is still set.
  return static_cast<std::uint64_t>(st.st_dev) == *dev &&
         static_cast<std::uint64_t>(st.st_ino) == *ino;
}

LinePrefix JournalLinePrefix(int fd, const EnvLookup& env) {
  return IsJournalStream(fd, env("JOURNAL_STREAM")) ? LinePrefix::SyslogPriority : LinePrefix::None;
}

}  // namespace driversdk

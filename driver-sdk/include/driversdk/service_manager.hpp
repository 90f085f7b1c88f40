// What a driver's process says to the service manager that started it, and
// what it reads from the environment that manager set, for the process entry
// of any driver:
//   - the notification socket that NOTIFY_SOCKET names (NotifySocket);
//   - the watchdog that WATCHDOG_USEC and WATCHDOG_PID ask for, and when a
//     keep-alive falls due (WatchdogInterval, NotifierPeriod, KeepAliveDue);
//   - whether standard output is the journal's stream (JOURNAL_STREAM), which
//     chooses the standard logger's line prefix (JournalLinePrefix).
// Without a service manager none of these variables is set: no socket, no
// watchdog, no prefix. What the driver itself reports (its status line, its
// loops' liveness) is the driver's own.
//
// Threads: NotifySocket::Send may be called from any thread; the other
// functions only read their arguments and the environment they are given.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"
#include "driversdk/logger.hpp"
#include "driversdk/posix.hpp"

namespace driversdk {

// --- The notification socket --------------------------------------------------
//
// The datagram protocol of sd_notify(3), written directly. NOTIFY_SOCKET
// names an AF_UNIX datagram socket (an absolute path, or an abstract name
// after a leading "@"); each message is one datagram of newline-separated
// assignments ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1").
//
// Sending never blocks and never fails the caller: a socket that is missing,
// full or refuses the datagram drops the message. The first message that
// cannot be delivered is logged as one debug line; later ones are dropped
// without a word.

// A socket address that NOTIFY_SOCKET may name.
struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Parses NOTIFY_SOCKET's value: "/path" or "@abstract-name". Fails on
// anything else (another address family, a relative path, a name too long
// for a socket address).
[[nodiscard]] Result<NotifyAddress> ParseNotifyAddress(std::string_view value);

class NotifySocket {
 public:
  // Null when NOTIFY_SOCKET is unset or blank: no service manager listens.
  // `log` takes the one debug line.
  static std::unique_ptr<NotifySocket> FromEnvironment(std::shared_ptr<Logger> log,
                                                       const EnvLookup& env = ProcessEnv);

  NotifySocket(std::string name, std::shared_ptr<Logger> log);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends `message` as one datagram; true when the socket took it.
  bool Send(std::string_view message);

 private:
  const std::string name_;
  const std::shared_ptr<Logger> log_;
  Result<NotifyAddress> address_;
  int fd_ = -1;
  int socketErrno_ = 0;
  std::atomic<bool> failureLogged_{false};
};

// --- The watchdog ----------------------------------------------------------------
//
// Whether the service manager asks this process for keep-alives, and when one
// is due. Whether the process is alive enough to send one is the driver's to
// say.

// The watchdog's interval from WATCHDOG_USEC (decimal microseconds, above
// zero), when WATCHDOG_PID is unset or names `self`; nothing otherwise (no
// watchdog, or one meant for another process).
std::optional<std::chrono::microseconds> WatchdogInterval(pid_t self,
                                                          const EnvLookup& env = ProcessEnv);

// How often a notifier looks: every second, or every half interval when
// that is shorter.
std::chrono::steady_clock::duration NotifierPeriod(
    std::optional<std::chrono::microseconds> watchdog);

// True when a keep-alive falls due at this look: the first one at once, then
// one every half `interval`. A look that comes up to half a `period` early
// counts as on time, so that looks every `period` send one every half
// interval, never one period late.
bool KeepAliveDue(std::chrono::steady_clock::time_point now,
                  std::optional<std::chrono::steady_clock::time_point> lastSent,
                  std::chrono::microseconds interval, std::chrono::steady_clock::duration period);

// --- The journal's stream --------------------------------------------------------
//
// A service manager that connects standard output to the journal says so in
// JOURNAL_STREAM, as the device and inode numbers of that stream
// ("<dev>:<ino>", decimal). A process whose output was redirected since (to
// a file, a pipe) no longer matches.

// True when `journalStream` (JOURNAL_STREAM's value, if set) names the file
// that `fd` refers to.
bool IsJournalStream(int fd, const std::optional<std::string>& journalStream);

// The prefix for a standard logger that writes to `fd`: the lines'
// priorities when JOURNAL_STREAM names that file, nothing otherwise. Decide
// it once, at start: the journal's stream is named only then.
LinePrefix JournalLinePrefix(int fd, const EnvLookup& env = ProcessEnv);

}  // namespace driversdk

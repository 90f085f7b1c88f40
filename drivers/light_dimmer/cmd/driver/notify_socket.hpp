// The service manager's notification socket: the datagram protocol of
// sd_notify(3), written directly. NOTIFY_SOCKET names an AF_UNIX datagram
// socket (an absolute path, or an abstract name after a leading "@"); each
// message is one datagram of newline-separated assignments ("READY=1",
// "STATUS=...", "WATCHDOG=1", "STOPPING=1").
//
// Sending never blocks and never fails the caller: a socket that is missing,
// full or refuses the datagram drops the message. The first message that
// cannot be delivered is logged as one debug line; later ones are dropped
// without a word. Send may be called from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"
#include "driversdk/logger.hpp"
#include "environment.hpp"

namespace cmd {

// A socket address that NOTIFY_SOCKET may name.
struct NotifyAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// Parses NOTIFY_SOCKET's value: "/path" or "@abstract-name". Fails on
// anything else (another address family, a relative path, a name too long
// for a socket address).
[[nodiscard]] driversdk::Result<NotifyAddress> ParseNotifyAddress(std::string_view value);

class NotifySocket {
 public:
  // Null when NOTIFY_SOCKET is unset or blank: no service manager listens.
  // `log` takes the one debug line.
  static std::unique_ptr<NotifySocket> FromEnvironment(std::shared_ptr<driversdk::Logger> log,
                                                       const EnvLookup& env = ProcessEnv);

  NotifySocket(std::string name, std::shared_ptr<driversdk::Logger> log);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends `message` as one datagram; true when the socket took it.
  bool Send(std::string_view message);

 private:
  const std::string name_;
  const std::shared_ptr<driversdk::Logger> log_;
  driversdk::Result<NotifyAddress> address_;
  int fd_ = -1;
  int socketErrno_ = 0;
  std::atomic<bool> failureLogged_{false};
};

}  // namespace cmd

/*
 * Sends datagrams to the Unix socket that a service manager names in the environment. The address
 * is parsed and the socket opened once, at construction; a failure there is kept in the object and
 * surfaces on each Send as a false result. An atomic flag shared by all senders limits the logging
 * to one line.
 */
#include "notify_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "driversdk/posix.hpp"
#include "driversdk/text.hpp"

namespace cmd {

driversdk::Result<NotifyAddress> ParseNotifyAddress(std::string_view value) {
  NotifyAddress out;
  out.addr.sun_family = AF_UNIX;
  if (value.size() < 2 || (value.front() != '/' && value.front() != '@')) {
    return driversdk::Fail("not an absolute path or an abstract name");
  }
  // An abstract name has no terminating NUL; a path keeps one.
  const bool abstract = value.front() == '@';
  // With the 108-byte `sun_path` of Linux, a path may have 107 characters and an abstract name
  // 108, counting its "@".
  if (value.size() + (abstract ? 0 : 1) > sizeof out.addr.sun_path) {
    return driversdk::Fail("too long for a socket address");
  }
  std::memcpy(out.addr.sun_path, value.data(), value.size());
  if (abstract) out.addr.sun_path[0] = '\0';
  // The length delimits an abstract name, so a trailing NUL counted here would become part of the
  // name and address another socket. "@ab" counts 3 bytes after the offset, "/ab" counts 4.
  out.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() + (abstract ? 0 : 1));
  return out;
}

std::unique_ptr<NotifySocket> NotifySocket::FromEnvironment(std::shared_ptr<driversdk::Logger> log,
                                                            const EnvLookup& env) {
  std::optional<std::string> raw = env("NOTIFY_SOCKET");
  if (!raw) return nullptr;
  std::string_view name = driversdk::TrimSpace(*raw);
  if (name.empty()) return nullptr;
  // An unusable name still yields an object, so that its first Send can report the reason.
  return std::make_unique<NotifySocket>(std::string(name), std::move(log));
}

// Parses the member `name_`, since the parameter has been moved from by then; this relies on
// `name_` being declared before `address_`.
NotifySocket::NotifySocket(std::string name, std::shared_ptr<driversdk::Logger> log)
    : name_(std::move(name)), log_(std::move(log)), address_(ParseNotifyAddress(name_)) {
  if (!address_) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Saved at once, as later calls may overwrite errno before Send reports it.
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
    failure = "socket: " + driversdk::ErrnoText(socketErrno_);
  } else {
    // MSG_DONTWAIT makes a full queue an error instead of a wait.
    const ssize_t sent =
        ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_->addr), address_->length);
    if (sent == static_cast<ssize_t>(message.size())) return true;
    failure = sent < 0 ? "send: " + driversdk::ErrnoText(errno) : "send: message cut short";
  }
  // `exchange` lets exactly one thread see false, so concurrent failures still produce a single
  // line.
  if (log_ && !failureLogged_.exchange(true)) {
    log_->Debug("notify socket unusable", {"socket", name_, "err", failure});
  }
  return false;
}

}  // namespace cmd

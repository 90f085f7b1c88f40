/*
 * A Unix datagram socket bound to a given name, for messages made of lines. Next takes one
 * datagram from it, and Has and Value search the lines of its text. FillQueue does the opposite of
 * Next: it sends to the socket's own name until the kernel refuses more, so nothing should be
 * reading meanwhile.
 */
#include "testkit/notify_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "driversdk/posix.hpp"

namespace testkit {

// Compares whole lines: "READY=1" is not found in "READY=10". The last line needs no newline.
bool Datagram::Has(std::string_view line) const {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (rest.substr(0, nl) == line) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

// The first line with the key wins. The "=" is part of the prefix, so "MAIN" does not match
// "MAINPID=7". "KEY=" gives an empty string, not nullopt.
std::optional<std::string> Datagram::Value(std::string_view key) const {
  const std::string prefix = std::string(key) + "=";
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

namespace {

sockaddr_un AddressOf(const std::string& name, socklen_t& length) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("bad socket name: " + name);
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract) addr.sun_path[0] = '\0';
  // The length is part of an abstract name: "@ab" counts 3 bytes, the leading NUL included, and
  // nothing after them. A path counts its closing NUL, for which the size check above leaves room.
  length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return addr;
}

}  // namespace

NotifyListener::NotifyListener(std::string name) : name_(std::move(name)) {
  socklen_t length = 0;
  const sockaddr_un addr = AddressOf(name_, length);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    const std::string err = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("bind " + name_ + ": " + err);
  }
}

NotifyListener::~NotifyListener() {
  ::close(fd_);
  // A path stays in the file system after the socket is closed; an abstract name goes away by
  // itself.
  if (!name_.starts_with('@')) ::unlink(name_.c_str());
}

driversdk::Result<int> NotifyListener::FillQueue() {
  socklen_t length = 0;
  const sockaddr_un addr = AddressOf(name_, length);
  // A datagram counts against its sender's send buffer until it is read, so
  // one sender can run out of room before the queue does: the queue holds
  // net.unix.max_dgram_qlen (10 on a bare kernel, 512 where systemd booted),
  // a sender about 270 small datagrams. Fresh senders take turns, one open at
  // a time, until one whose buffer is still empty is refused: then the queue
  // itself is full.
  constexpr int kMostDatagrams = 1 << 16;
  int taken = 0;
  while (taken < kMostDatagrams) {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sender < 0) return driversdk::Fail("sender socket: " + driversdk::ErrnoText(errno));
    int bySender = 0;
    while (taken + bySender < kMostDatagrams &&
           ::sendto(sender, "FILL", 4, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                    length) == 4) {
      ++bySender;
    }
    // Saved before the close can change it. It is used only when this sender got nothing through,
    // so it then belongs to a failed sendto.
    const int err = errno;
    ::close(sender);
    taken += bySender;
    // For instance, senders that place 270, 242 and 0 datagrams give a result of 512.
    if (bySender > 0) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return taken;
    return driversdk::Fail("send to " + name_ + ": " + driversdk::ErrnoText(err));
  }
  return driversdk::Fail(std::to_string(taken) + " datagrams queued and still room");
}

std::optional<Datagram> NotifyListener::Next(std::chrono::milliseconds timeout) {
  pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&readable, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  // A datagram over 4096 bytes is cut to that size and its rest is lost. An empty one gives an
  // empty text, not nullopt.
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return Datagram{std::string(buf, static_cast<std::size_t>(n)), std::chrono::steady_clock::now()};
}

}  // namespace testkit

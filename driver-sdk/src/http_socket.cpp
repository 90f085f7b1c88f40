#include "http_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "driversdk/posix.hpp"
#include "name_lookup.hpp"

namespace driversdk::http_detail {
namespace {

std::unexpected<IoError> Failed(std::string text, bool peerClosed = false) {
  return std::unexpected(IoError{IoError::Kind::Failed, std::move(text), peerClosed});
}

std::string EndpointText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// `host` read as an address (see AddressOf), or nothing for a name.
AddrList ParseAddress(const std::string& host, const std::string& service) {
  return GetAddrInfo(host, service, AI_NUMERICHOST | AI_NUMERICSERV).value_or(nullptr);
}

IoResult<AddrList> Resolve(const std::string& host, std::uint16_t port, const Deadline& deadline,
                           const Waker& waker) {
  // An address literal needs no lookup.
  if (AddrList literal = ParseAddress(host, std::to_string(port))) return literal;
  // A name: one lookup per host and port at a time, shared by its callers.
  return NameLookups::System().Resolve(host, port, deadline, waker);
}

IoResult<Socket> ConnectTo(const addrinfo& ai, const Deadline& deadline, const Waker& waker) {
  const std::string where = "dial tcp " + EndpointText(ai.ai_addr);
  const int fd =
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return Failed(where + ": socket: " + ErrnoText(errno));
  Socket sock(fd);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return Failed(where + ": connect: " + ErrnoText(errno));
    if (auto ready = WaitFor(fd, POLLOUT, deadline, waker); !ready) {
      return std::unexpected(ready.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Failed(where + ": connect: " + ErrnoText(err));
  }
  return sock;
}

}  // namespace

std::optional<std::string> AddressOf(const std::string& host) {
  const AddrList list = ParseAddress(host, "0");
  if (!list) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = list->ai_addr;
  const void* bytes =
      addr->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  if (::inet_ntop(addr->sa_family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

IoResult<void> WaitFor(int fd, short events, const Deadline& deadline, const Waker& waker) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return std::unexpected(IoError{IoError::Kind::Timeout, "timeout", false});
      }
      // Rounded up: the wait ends no earlier than the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("poll: " + ErrnoText(errno));
    }
    if (fds[1].revents != 0) {
      return std::unexpected(IoError{IoError::Kind::Woken, "woken", false});
    }
    if (fds[0].revents != 0) return {};
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Wake() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void Waker::Drain() const {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      drainedAfterWake_(std::exchange(other.drainedAfterWake_, false)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    drainedAfterWake_ = std::exchange(other.drainedAfterWake_, false);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<Socket> Socket::Connect(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline, const Waker& waker) {
  if (waker.Fd() < 0) return Failed("dial tcp: eventfd: " + ErrnoText(EMFILE));
  auto addrs = Resolve(host, port, deadline, waker);
  if (!addrs) return std::unexpected(addrs.error());
  IoError last{IoError::Kind::Failed, "dial tcp " + host + ": no address", false};
  for (const addrinfo* ai = addrs->get(); ai != nullptr; ai = ai->ai_next) {
    auto sock = ConnectTo(*ai, deadline, waker);
    if (sock) return sock;
    if (sock.error().kind != IoError::Kind::Failed) return sock;
    last = std::move(sock.error());
  }
  return std::unexpected(std::move(last));
}

IoResult<void> Socket::SendAll(std::span<const iovec> parts, const Deadline& deadline,
                               const Waker& waker) {
  // Where the sending stands: the part and how much of it went out. Each
  // call hands the kernel what is left of up to kBatch parts, from a copy on
  // the stack.
  constexpr std::size_t kBatch = 16;
  std::size_t first = 0;
  std::size_t offset = 0;
  for (;;) {
    while (first < parts.size() && offset == parts[first].iov_len) {
      ++first;
      offset = 0;
    }
    if (first == parts.size()) return {};
    std::array<iovec, kBatch> batch{};
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size() && count < kBatch; ++i) {
      const std::size_t skip = i == first ? offset : 0;
      if (parts[i].iov_len == skip) continue;
      batch[count++] = iovec{static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
    }
    msghdr msg{};
    msg.msg_iov = batch.data();
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = WaitFor(fd_, POLLOUT, deadline, waker); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      const int err = errno;
      return Failed("write: " + ErrnoText(err), err == EPIPE || err == ECONNRESET);
    }
    auto sent = static_cast<std::size_t>(n);
    while (sent > 0 && first < parts.size()) {
      const std::size_t step = std::min(sent, parts[first].iov_len - offset);
      offset += step;
      sent -= step;
      if (offset == parts[first].iov_len) {
        ++first;
        offset = 0;
      }
    }
  }
}

IoResult<std::size_t> Socket::Receive(char* buf, std::size_t size, const Deadline& deadline,
                                      const Waker& waker) {
  for (;;) {
    if (auto ready = WaitFor(fd_, POLLIN, deadline, waker); !ready) {
      // Bytes that arrived before a cancel still belong to the reply: the
      // first wake takes what the socket holds, once, so that a stream that
      // never pauses cannot hold the cancel off.
      if (ready.error().kind == IoError::Kind::Woken && !drainedAfterWake_) {
        drainedAfterWake_ = true;
        const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
      }
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int err = errno;
    return Failed("read: " + ErrnoText(err), err == ECONNRESET);
  }
}

}  // namespace driversdk::http_detail

/*
 * Counts the UDP datagrams that reach a bound address and never answers them, so a resolver
 * pointed there waits until it gives up. The constructor returns with the socket bound and a
 * thread receiving on it. That thread raises the count under a mutex and wakes those waiting in
 * WaitForQueries. The destructor signals an eventfd, joins the thread and only then closes the
 * descriptors it polls.
 */
#include "testkit/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "driversdk/posix.hpp"

namespace testkit {

SilentNameServer::SilentNameServer() : SilentNameServer("127.0.0.1", 0) {}

SilentNameServer SilentNameServer::OnPort53() {
  std::random_device seed;
  std::mt19937 pick(seed());
  std::uniform_int_distribution<int> octet(1, 254);
  std::string last;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string address = "127." + std::to_string(octet(pick)) + "." +
                                std::to_string(octet(pick)) + "." + std::to_string(octet(pick));
    try {
      return SilentNameServer(address, 53);
    } catch (const std::runtime_error& e) {
      last = e.what();
    }
  }
  throw std::runtime_error(last);
}

SilentNameServer::SilentNameServer(const std::string& address, int port) : address_(address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + address);
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + driversdk::ErrnoText(errno));
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error("cannot bind udp " + address + ":" + std::to_string(port) + ": " +
                             driversdk::ErrnoText(err));
  }
  // With port 0 the kernel picks a free one, which getsockname has put into addr.
  port_ = ntohs(addr.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) {
    ::close(fd_);
    throw std::runtime_error("eventfd: " + driversdk::ErrnoText(errno));
  }
  thread_ = std::thread([this] { Run(); });
}

SilentNameServer::~SilentNameServer() {
  // An eventfd takes eight-byte writes, and a nonzero count makes it readable.
  const std::uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(stopFd_);
  ::close(fd_);
}

std::string SilentNameServer::ResolvConf(const std::string& options) const {
  return "nameserver " + address_ + "\noptions " + options + "\n";
}

std::size_t SilentNameServer::Queries() const {
  driversdk::MutexLock lock(mu_);
  return queries_;
}

bool SilentNameServer::WaitForQueries(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  driversdk::MutexLock lock(mu_);
  while (queries_ < count) {
    if (!mu_.WaitUntil(cv_, deadline)) return queries_ >= count;
  }
  return true;
}

void SilentNameServer::Run() {
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Poll can report a datagram that the kernel then drops, and a blocking recv would not see the
    // stop signal.
    if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) < 0) continue;
    {
      driversdk::MutexLock lock(mu_);
      ++queries_;
    }
    cv_.notify_all();
  }
}

}  // namespace testkit

/*
 * Loopback sockets that answer badly in a chosen way, and counts of TCP connections read from
 * /proc. ListenOnLoopback binds the sockets of RefusingPort, SilentListener and ClosingListener;
 * DroppingListener binds its own, since it takes an IPv4 or IPv6 address. Setup errors are thrown
 * as std::runtime_error. ClosingListener alone runs a thread, which shares stop_ and, under mu_,
 * attempts_ with its callers.
 */
#include "testkit/net_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

// `*port` is input and output: 0 lets the kernel choose, and the number really bound is written
// back. With a backlog of 0 the socket is bound but not listening, so connects are refused while
// the port stays taken. The caller owns the returned descriptor.
int ListenOnLoopback(int* port, int backlog, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(*port));
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

RefusingPort::RefusingPort() { fd_ = ListenOnLoopback(&port_, /*backlog=*/0); }
RefusingPort::~RefusingPort() { ::close(fd_); }

SilentListener::SilentListener() { fd_ = ListenOnLoopback(&port_, 8); }

SilentListener::~SilentListener() {
  if (conn_ >= 0) ::close(conn_);
  ::close(fd_);
}

// Only polls: the connection stays in the accept queue, where WaitUntilClientCloses can still pick
// it up.
bool SilentListener::WaitForConnection(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// One deadline covers both the accept and the reads: of 500 ms, a client that connects after 200
// leaves 300 for its close. conn_ is kept between calls, so a call after a timeout goes on
// watching the same connection.
bool SilentListener::WaitUntilClientCloses(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Held at 0 once the deadline has passed, because poll takes a negative timeout as no limit.
    return static_cast<int>(ms.count() > 0 ? ms.count() : 0);
  };
  if (conn_ < 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) return false;
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return false;
  }
  char buf[4096];
  for (;;) {
    pollfd p{conn_, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) return false;
    // What the client sent is read and dropped, since the end of the stream shows only after all
    // bytes before it.
    const ssize_t n = ::read(conn_, buf, sizeof buf);
    if (n == 0) return true;                        // orderly close
    if (n < 0 && errno == ECONNRESET) return true;  // abortive close
    if (n < 0 && errno != EINTR) return false;
  }
}

ClosingListener::ClosingListener(int port) : port_(port) {
  fd_ = ListenOnLoopback(&port_, 16, /*reuse=*/true);
  // Started last: run() uses fd_ from its first step.
  thread_ = std::thread([this] { run(); });
}

ClosingListener::~ClosingListener() {
  // run() polls for at most 20 ms at a time, so it soon sees the flag. The join comes before the
  // close, or the thread could poll a descriptor number already given to something else.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::chrono::steady_clock::time_point> ClosingListener::Attempts() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

void ClosingListener::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    {
      std::lock_guard lock(mu_);
      // Recorded before the close, so a client that has seen its connection end finds the attempt
      // in Attempts(). The time is that of the accept, not of the client's connect.
      attempts_.push_back(std::chrono::steady_clock::now());
    }
    ::close(conn);
  }
}

namespace {

// `address`:`port` as a socket address; its length in `*len`.
sockaddr_storage AddressOf(const std::string& address, int port, socklen_t* len) {
  sockaddr_storage ss{};
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    *len = sizeof *in6;
  } else if (::inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    *len = sizeof *in4;
  } else {
    throw std::runtime_error("not an address: " + address);
  }
  return ss;
}

// Connects a new socket to `to`; its descriptor once connected within
// `wait`, or -1 (the socket closed) when the connect is still under way.
int ConnectWithin(const sockaddr_storage& to, socklen_t len, std::chrono::milliseconds wait) {
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t errLen = sizeof err;
    // A failed connect makes the socket writable too, so SO_ERROR decides whether it is really
    // connected.
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

// Matches the remote port, so it counts the connecting ends and not the accepted ones, whose local
// port it is. For example, a remote field of 0100007F:1F90 counts for port 8080. A table that
// cannot be opened adds nothing.
int CountTo(int port, const std::string& state) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st ...; addresses are HEXIP:HEXPORT
      std::istringstream fields(line);
      std::string sl, local, remote, st;
      fields >> sl >> local >> remote >> st;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || st != state) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

}  // namespace

DroppingListener::DroppingListener(const std::string& address, int port) {
  socklen_t len = 0;
  sockaddr_storage addr = AddressOf(address, port, &len);
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket for " + address + " failed");
  const int on = 1;
  // Keeps the IPv6 socket off the IPv4 side of the port, so that the same number can be bound
  // there separately.
  if (addr.ss_family == AF_INET6) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 0) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before the close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd_);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             why);
  }
  port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Connections complete into the queue at once over loopback; the first
  // that does not is the one whose SYN was dropped.
  for (int i = 0; i < 64; ++i) {
    // getsockname has put the real port into `addr`, so this reaches the listener even when `port`
    // was 0.
    const int fd = ConnectWithin(addr, len, std::chrono::milliseconds(200));
    if (fd < 0) return;
    // Held open and never accepted, so the queue stays full for as long as the object lives.
    queued_.push_back(fd);
  }
  // The destructor does not run when the constructor throws, so everything is closed here.
  for (int fd : queued_) ::close(fd);
  ::close(fd_);
  throw std::runtime_error("the accept queue of " + address + " never filled");
}

DroppingListener::~DroppingListener() {
  for (int fd : queued_) ::close(fd);
  ::close(fd_);
}

int EstablishedConnectionsTo(int port) { return CountTo(port, "01"); }
// A client whose SYN is being dropped, as by DroppingListener, stays in this state until it gives
// up.
int ConnectingTo(int port) { return CountTo(port, "02"); }

}  // namespace testkit

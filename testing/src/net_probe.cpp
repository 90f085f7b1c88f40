#include "testkit/net_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

int ListenOnLoopback(int* port, int backlog, bool reuse) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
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

bool SilentListener::WaitForConnection(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

bool SilentListener::WaitUntilClientCloses(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  auto left = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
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
    const ssize_t n = ::read(conn_, buf, sizeof buf);
    if (n == 0) return true;                        // orderly close
    if (n < 0 && errno == ECONNRESET) return true;  // abortive close
    if (n < 0 && errno != EINTR) return false;
  }
}

ClosingListener::ClosingListener(int port) : port_(port) {
  fd_ = ListenOnLoopback(&port_, 16, /*reuse=*/true);
  thread_ = std::thread([this] { run(); });
}

ClosingListener::~ClosingListener() {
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
      attempts_.push_back(std::chrono::steady_clock::now());
    }
    ::close(conn);
  }
}

int EstablishedConnectionsTo(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      // sl local_address rem_address st ...; addresses are HEXIP:HEXPORT
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      fields >> sl >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos || state != "01") continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
    }
  }
  return count;
}

}  // namespace testkit

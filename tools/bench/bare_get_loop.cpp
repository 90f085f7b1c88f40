/*
 * Polls one URL over a plain socket at a fixed pace. RunBareGetLoop owns the descriptor: it
 * connects when it has none, runs one Exchange per tick, and closes the socket after a failure so
 * that the next tick connects anew.
 */
#include "bare_get_loop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace bench {

int ConnectTo(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // inet_pton takes a numeric IPv4 address only; a host name ends here with -1.
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  buf.clear();
  // npos means the head is not complete yet. Once set, it is the full length of head and body.
  std::size_t need = std::string::npos;
  char chunk[4096];
  for (;;) {
    if (need == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The header must have this exact spelling and stand before the blank line; otherwise the
        // end of the reply is unknown and the exchange fails.
        const auto cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        // 16 is the length of "Content-Length: ". With the blank line at 38 and a length of 5, the
        // reply is complete at 38 + 4 + 5 = 47 bytes.
        need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void RunBareGetLoop(const std::string& ip, int port, const std::string& path) {
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + ip + ":" + std::to_string(port) + "\r\n\r\n";
  constexpr std::chrono::milliseconds kPeriod{250};
  std::string reply;
  int fd = -1;
  // Ticks are absolute times, so the length of an exchange does not add to the period.
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    if (fd < 0) fd = ConnectTo(ip, port);
    if (fd >= 0 && !Exchange(fd, request, reply)) {
      ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace bench

// The bare-socket idle floor: the least a process can do to look at one URL
// four times a second over a keep-alive connection. One blocking TCP socket,
// the request written by hand and the reply read up to the end its
// Content-Length gives; no HTTP library. It runs until a signal ends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int connectTo(const char* host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads one reply: the head up to the blank line, then Content-Length bytes.
bool readReply(int fd, std::string& buf) {
  buf.clear();
  std::size_t need = std::string::npos;
  char chunk[4096];
  for (;;) {
    if (need == std::string::npos) {
      const auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto cl = buf.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && buf.size() >= need) return true;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH\n", argv[0]);
    return 2;
  }
  const std::string request =
      std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + "\r\n\r\n";
  constexpr std::chrono::milliseconds kPeriod{250};
  int fd = -1;
  std::string reply;
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    if (fd < 0) fd = connectTo(argv[1], std::atoi(argv[2]));
    if (fd < 0) continue;
    // Failures only reconnect: the floor is the cost of asking, not the answer.
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !readReply(fd, reply)) {
      close(fd);
      fd = -1;
    }
  }
}

// The physical floor of an idle driver: what the design cannot do without,
// done with bare parts in one process. A gRPC C++ client connects to the core
// over plaintext HTTP/2 and keeps the connection, and one keep-alive TCP
// connection carries a GET four times a second: write the request, read the
// reply (its header and Content-Length bytes of body), sleep. It runs until a
// signal ends it.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

int connectTo(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One exchange on `fd`; false when the connection is no longer usable.
bool exchange(int fd, const std::string& request, std::string& buf) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  buf.clear();
  std::size_t need = std::string::npos;
  char chunk[4096];
  while (need == std::string::npos || buf.size() < need) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t cl = buf.find("Content-Length: ");
      const std::size_t length = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      need = end + 4 + length;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s GRPC_HOST:PORT HTTP_IP HTTP_PORT TARGET\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "no connection to %s\n", argv[1]);
    return 2;
  }
  std::puts("connected");
  std::fflush(stdout);
  const std::string request = std::string("GET ") + argv[4] + " HTTP/1.1\r\nHost: " + argv[2] +
                              ":" + argv[3] + "\r\n\r\n";
  constexpr std::chrono::milliseconds kPeriod{250};
  std::string buf;
  int fd = -1;
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    if (fd < 0) fd = connectTo(argv[2], std::atoi(argv[3]));
    // Failures are ignored: the floor is the cost of asking, not the answer.
    if (fd >= 0 && !exchange(fd, request, buf)) {
      ::close(fd);
      fd = -1;
    }
  }
}

// The second memory floor: the two things the driver cannot do without, in
// one process and nothing else. A gRPC C++ client connects to the core over
// plaintext HTTP/2 and keeps the connection, and a libcurl session looks at
// one URL four times a second over a keep-alive connection. It runs until a
// signal ends it.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "curl_session.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT URL\n", argv[0]);
    return 2;
  }
  auto channel = grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    std::fprintf(stderr, "no connection to %s\n", argv[1]);
    return 2;
  }
  std::puts("connected");
  std::fflush(stdout);
  constexpr std::chrono::milliseconds kPeriod{250};
  bench::CurlSession session;
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    // Failures are ignored: the floor is the cost of asking, not the answer.
    (void)session.Request("GET", argv[2]);
  }
}

// The second memory floor: the two things the driver cannot do without, in
// one process and nothing else. A gRPC C++ client connects to the core over
// plaintext HTTP/2 and keeps the connection, and a libcurl session looks at
// one URL four times a second over a keep-alive connection. It runs until a
// signal ends it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "curl_session.hpp"
#include "idle_grpc.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST:PORT URL\n", argv[0]);
    return 2;
  }
  const auto channel = bench::ConnectIdleGrpc(argv[1]);
  if (!channel) return 2;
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

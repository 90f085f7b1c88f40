// The memory floor: a gRPC C++ client that connects to one target over
// plaintext HTTP/2 and then only keeps the connection. It runs until a
// signal ends it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "idle_grpc.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  const auto channel = bench::ConnectIdleGrpc(argv[1]);
  if (!channel) return 2;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

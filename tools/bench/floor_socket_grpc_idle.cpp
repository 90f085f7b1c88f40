// The physical floor of an idle driver: what the design cannot do without,
// done with bare parts in one process. A gRPC C++ client connects to the core
// and keeps the connection, and one keep-alive socket carries a GET four
// times a second. It runs until a signal ends it.
#include <cstdio>
#include <cstdlib>

#include "bare_get_loop.hpp"
#include "idle_grpc.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s GRPC_HOST:PORT HTTP_IP HTTP_PORT TARGET\n", argv[0]);
    return 2;
  }
  const auto channel = bench::ConnectIdleGrpc(argv[1]);
  if (!channel) return 2;
  bench::RunBareGetLoop(argv[2], std::atoi(argv[3]), argv[4]);
}

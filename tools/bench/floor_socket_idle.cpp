// The bare-socket idle floor: the least a process can do to look at one URL
// four times a second over a keep-alive connection. It runs until a signal
// ends it.
#include <cstdio>
#include <cstdlib>

#include "bare_get_loop.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s HOST PORT PATH\n", argv[0]);
    return 2;
  }
  bench::RunBareGetLoop(argv[1], std::atoi(argv[2]), argv[3]);
}

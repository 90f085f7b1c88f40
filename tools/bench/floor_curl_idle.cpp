// The idle CPU floor: the least a process can do to look at one URL four
// times a second over a keep-alive connection with libcurl. It runs until a
// signal ends it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "curl_session.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  constexpr std::chrono::milliseconds kPeriod{250};
  bench::CurlSession session;
  auto next = std::chrono::steady_clock::now() + kPeriod;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kPeriod;
    // Failures are ignored: the floor is the cost of asking, not the answer.
    (void)session.Request("GET", argv[1]);
  }
}

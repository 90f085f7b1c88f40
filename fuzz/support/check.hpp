// Properties that a fuzz target states about the code under test. A broken
// property prints what broke and aborts, so that libFuzzer keeps the input as
// a crash artifact; a plain "did not crash" is never the only check.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

[[noreturn]] inline void Broken(const char* condition, const char* what, const char* file,
                                int line) {
  std::fprintf(stderr, "\n==== broken property at %s:%d: %s\n     (%s)\n", file, line, what,
               condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz

#define FUZZ_CHECK(condition, what)                                         \
  do {                                                                      \
    if (!(condition)) ::fuzz::Broken(#condition, what, __FILE__, __LINE__); \
  } while (0)

/*
 * Hands out increasing numbers that start at 1 and are unique across the threads of a process.
 */
#include "testkit/sequence.hpp"

#include <atomic>

namespace testkit {

std::int64_t NextSequence() {
  static std::atomic<std::int64_t> next{0};
  return ++next;
}

}  // namespace testkit

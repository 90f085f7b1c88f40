// One counter per test program that every recorder stamps its records with
// (the fakes of a suite, the loopback core), so that a test can check the
// order of what different recorders saw.
#pragma once

#include <cstdint>

namespace testkit {

// The next number: 1, 2, 3, ... from any thread.
std::int64_t NextSequence();

}  // namespace testkit

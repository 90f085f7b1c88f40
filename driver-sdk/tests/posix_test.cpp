// The helpers over the C library's calls.
#include "driversdk/posix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

namespace {

// ProcessEnv hands the value back with its blanks kept, and gives nullopt, not an empty string,
// once the variable is unset.
TEST(ProcessEnvTest, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("LDD_POSIX_TEST_VAR", " x ", 1), 0);
  EXPECT_EQ(driversdk::ProcessEnv("LDD_POSIX_TEST_VAR"), " x ");
  ASSERT_EQ(::unsetenv("LDD_POSIX_TEST_VAR"), 0);
  EXPECT_EQ(driversdk::ProcessEnv("LDD_POSIX_TEST_VAR"), std::nullopt);
}

}  // namespace

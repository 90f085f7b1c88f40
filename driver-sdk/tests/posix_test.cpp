// The helpers over the C library's calls.
#include "driversdk/posix.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>

namespace {

TEST(ProcessEnvTest, ReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("LDD_POSIX_TEST_VAR", " x ", 1), 0);
  EXPECT_EQ(driversdk::ProcessEnv("LDD_POSIX_TEST_VAR"), " x ");
  ASSERT_EQ(::unsetenv("LDD_POSIX_TEST_VAR"), 0);
  EXPECT_EQ(driversdk::ProcessEnv("LDD_POSIX_TEST_VAR"), std::nullopt);
}

}  // namespace

// EnvValue finds what getenv finds, for names that are set, unset, empty,
// or the beginning of another's name.
TEST(EnvValueTest, FindsWhatGetenvFinds) {
  ASSERT_EQ(::setenv("LDD_POSIX_ENV", "a=b ", 1), 0);
  ASSERT_EQ(::setenv("LDD_POSIX_ENV_LONGER", "longer", 1), 0);
  ASSERT_EQ(::setenv("LDD_POSIX_EMPTY", "", 1), 0);
  ASSERT_EQ(::unsetenv("LDD_POSIX_UNSET"), 0);
  for (const char* name : {"LDD_POSIX_ENV", "LDD_POSIX_ENV_LONGER", "LDD_POSIX_EMPTY",
                           "LDD_POSIX_UNSET", "LDD_POSIX", "LDD_POSIX_ENV=a", "", "PATH"}) {
    SCOPED_TRACE(name);
    const char* want = std::getenv(name);
    const char* got = driversdk::EnvValue(name);
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (want != nullptr) {
      EXPECT_STREQ(got, want);
    }
  }
  EXPECT_STREQ(driversdk::EnvValue("LDD_POSIX_ENV"), "a=b ");
  EXPECT_STREQ(driversdk::EnvValue("LDD_POSIX_EMPTY"), "");
  ::unsetenv("LDD_POSIX_ENV");
  ::unsetenv("LDD_POSIX_ENV_LONGER");
  ::unsetenv("LDD_POSIX_EMPTY");
}

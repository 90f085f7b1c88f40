// The signal queue. The handlers are process-wide and stay installed, so
// every test leaves the queue empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "signals.hpp"
#include "testkit/result_matchers.hpp"

namespace {

using driversdk::ErrorCode;
using ::testing::StartsWith;
using testkit::ErrorIs;

class SignalQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cmd::NotifySignals({SIGUSR1, SIGUSR2})); }
  void TearDown() override { EXPECT_EQ(cmd::TryTakeSignal(), std::nullopt); }
};

TEST_F(SignalQueueTest, EmptyQueueHasNothingToTake) {
  EXPECT_EQ(cmd::TryTakeSignal(), std::nullopt);
}

TEST_F(SignalQueueTest, DeliversTheSignal) {
  // raise() runs the handler before it returns in a single-threaded process.
  for (int signo : {SIGUSR1, SIGUSR2}) {
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_EQ(cmd::WaitSignal(), signo);
  }
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(cmd::TryTakeSignal(), SIGUSR2);
}

TEST_F(SignalQueueTest, KeepsOnePendingAndDropsTheRest) {
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(cmd::WaitSignal(), SIGUSR1);
  EXPECT_EQ(cmd::TryTakeSignal(), std::nullopt);
  // Taking the signal frees the slot again.
  ASSERT_EQ(::raise(SIGUSR2), 0);
  EXPECT_EQ(cmd::WaitSignal(), SIGUSR2);
}

// Restores the calling thread's signal mask when the scope ends.
class ScopedSignalMask {
 public:
  ScopedSignalMask() { ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~ScopedSignalMask() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  ScopedSignalMask(const ScopedSignalMask&) = delete;
  ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;

 private:
  sigset_t saved_{};
};

TEST_F(SignalQueueTest, WakesAWaiterWhenTheSignalHitsAnotherThread) {
  // As in the process: the reserved thread runs the handler while the
  // waiter sleeps on another thread, and the sender is a third thread that
  // blocks the signal, as every thread started after the reservation does.
  ScopedSignalMask restoreMask;
  cmd::ReserveSignalThread({SIGUSR1});
  std::jthread sender([] { ::kill(::getpid(), SIGUSR1); });
  EXPECT_EQ(cmd::WaitSignal(), SIGUSR1);
}

TEST_F(SignalQueueTest, RegistrationRepeatsHarmlessly) {
  ASSERT_TRUE(cmd::NotifySignals({SIGUSR1}));
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_EQ(cmd::WaitSignal(), SIGUSR1);
}

TEST(SignalRegistrationTest, RefusesAnInvalidSignal) {
  auto r = cmd::NotifySignals({SIGKILL});
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, StartsWith("sigaction 9: ")));
}

bool blockedInThisThread(int signo) {
  sigset_t current;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return sigismember(&current, signo) == 1;
}

TEST(SignalThreadTest, DefaultActionEndsTheProcessUntilTheSignalIsRouted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        cmd::ReserveSignalThread({SIGHUP});
        ::kill(::getpid(), SIGHUP);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGHUP), "");
}

TEST(SignalThreadTest, OnlyTheReservedThreadTakesTheSignal) {
  cmd::ReserveSignalThread({SIGHUP});
  EXPECT_TRUE(blockedInThisThread(SIGHUP));
  bool blockedInLaterThread = false;
  std::thread([&] { blockedInLaterThread = blockedInThisThread(SIGHUP); }).join();
  EXPECT_TRUE(blockedInLaterThread);

  // Every thread but the reserved one blocks it, so only that thread can
  // run the handler.
  ASSERT_TRUE(cmd::NotifySignals({SIGHUP}));
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  std::optional<int> taken;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!taken && std::chrono::steady_clock::now() < deadline) {
    taken = cmd::TryTakeSignal();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(taken, SIGHUP);
}

}  // namespace

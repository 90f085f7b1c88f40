#include "driversdk/sync.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace driversdk {
namespace {

using std::chrono::milliseconds;

TEST(Ticker, NextTickIsFirstMultipleAfterTakingTime) {
  const Ticker::Clock::time_point start{};
  struct Case {
    int takenAt;  // ms after start
    int wantNext;
  };
  const Case cases[] = {
      {250, 500},
      {260, 500},
      {499, 500},
      {500, 750},
      // A wake-up long after its tick: the missed ticks are not made up.
      {800, 1000},
      {1249, 1250},
      {0, 250},
      {-5, 250},
  };
  for (const Case& c : cases) {
    Ticker t(milliseconds(250), start);
    t.Take(start + milliseconds(c.takenAt));
    EXPECT_EQ(t.NextDue(), start + milliseconds(c.wantNext)) << c.takenAt;
  }
}

TEST(Ticker, FirstTickOnePeriodAfterStart) {
  const Ticker::Clock::time_point start = Ticker::Clock::now();
  EXPECT_EQ(Ticker(milliseconds(250), start).NextDue(), start + milliseconds(250));
}

TEST(Ticker, OverrunPassFindsOneTickPending) {
  const Ticker::Clock::time_point start{};
  Ticker t(milliseconds(250), start);
  t.Take(start + milliseconds(250));
  // The pass ran until 800: the tick of 500 is due at once, 750 is dropped.
  const auto passEnd = start + milliseconds(800);
  EXPECT_LE(t.NextDue(), passEnd);
  t.Take(passEnd);
  EXPECT_EQ(t.NextDue(), start + milliseconds(1000));
}

// A stop signal made while the process has no descriptor to spare: its
// waits go without the eventfd.
std::unique_ptr<StopSignal> SignalWithoutDescriptor() {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return nullptr;
  std::vector<int> taken;
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(64, saved.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return nullptr;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) taken.push_back(fd);
  auto signal = std::make_unique<StopSignal>();
  for (const int fd : taken) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  return signal;
}

// Both kinds of signal: with its eventfd, and without one.
TEST(StopSignal, WaitsUntilTheDeadlineOrTheClose) {
  for (const bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "eventfd" : "no descriptor");
    std::unique_ptr<StopSignal> s =
        descriptor ? std::make_unique<StopSignal>() : SignalWithoutDescriptor();
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->WaitUntil(StopSignal::Clock::now()));
    // A wait that times out ends no earlier than its deadline.
    const auto deadline = StopSignal::Clock::now() + milliseconds(30);
    EXPECT_FALSE(s->WaitUntil(deadline));
    EXPECT_GE(StopSignal::Clock::now(), deadline);

    std::thread closer([&] { s->Close(); });
    // Far deadline: only the closing can end this wait in time for the test.
    EXPECT_TRUE(s->WaitUntil(StopSignal::Clock::now() + std::chrono::hours(1)));
    closer.join();
    s->Close();
    EXPECT_TRUE(s->Closed());
    // Once closed, every wait ends at once, a passed deadline's too.
    EXPECT_TRUE(s->WaitUntil(StopSignal::Clock::now() + std::chrono::hours(1)));
    EXPECT_TRUE(s->WaitUntil(StopSignal::Clock::now()));
  }
}

TEST(WaitGroup, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  wg.Wait();  // at zero: returns at once
  wg.Add(2);
  std::thread a([&] { wg.Done(); });
  std::thread b([&] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  a.join();
  b.join();
}

}  // namespace
}  // namespace driversdk

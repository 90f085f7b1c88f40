#include <gtest/gtest.h>

#include <thread>

#include "driversdk/sync.hpp"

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

TEST(StopSignal, WakesWaiterWhenClosed) {
  StopSignal s;
  EXPECT_FALSE(s.WaitUntil(StopSignal::Clock::now()));
  std::thread closer([&] { s.Close(); });
  // Far deadline: only the closing can end this wait in time for the test.
  EXPECT_TRUE(s.WaitUntil(StopSignal::Clock::now() + std::chrono::hours(1)));
  closer.join();
  s.Close();
  EXPECT_TRUE(s.Closed());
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

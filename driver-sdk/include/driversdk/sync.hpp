// Small concurrency helpers for a driver's background loops (and for tests
// that stand in for them): a stop signal that wakes every waiter at once, a
// wait group, and the arithmetic of a periodic ticker that keeps at most one
// pending tick.
#pragma once

#include <chrono>
#include <condition_variable>

#include "driversdk/thread_annotations.hpp"

namespace driversdk {

// A signal without value. Closing it is idempotent and wakes every waiter.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  void Close();
  bool Closed() const;
  // Blocks until the signal is closed or `deadline` passes; true when closed.
  bool WaitUntil(Clock::time_point deadline) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ DRIVERSDK_GUARDED_BY(mu_) = false;
};

// Counts running tasks; Wait blocks until the count is back at zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait() const;
  int Count() const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  int count_ DRIVERSDK_GUARDED_BY(mu_) = 0;
};

// Releases one count of a wait group when it leaves scope.
class WaitGroupDone {
 public:
  explicit WaitGroupDone(WaitGroup& wg) : wg_(wg) {}
  ~WaitGroupDone() { wg_.Done(); }
  WaitGroupDone(const WaitGroupDone&) = delete;
  WaitGroupDone& operator=(const WaitGroupDone&) = delete;

 private:
  WaitGroup& wg_;
};

// Ticks fall due at start + k * period (k >= 1). A tick is taken when the
// waiter wakes for it; the next one is the first multiple of the period after
// that moment. A pass that overruns the period therefore finds one tick
// already due, and the ticks it missed beyond that one are not made up.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::duration period, Clock::time_point start)
      : period_(period), start_(start), next_(start + period) {}

  Clock::time_point NextDue() const { return next_; }
  // Marks the pending tick as taken at `now`.
  void Take(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

}  // namespace driversdk

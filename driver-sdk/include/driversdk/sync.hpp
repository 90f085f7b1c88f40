// Small concurrency helpers for a driver's background loops (and for tests
// that stand in for them): a stop signal that wakes every waiter at once, a
// wait group, and the arithmetic of a periodic ticker that keeps at most one
// pending tick.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "driversdk/thread_annotations.hpp"

namespace driversdk {

// A signal without value. Closing it is idempotent and wakes every waiter.
//
// A wait is one system call: a poll of the signal's eventfd, bounded by the
// deadline (a futex wait if no eventfd could be had). While a thread waits,
// the same poll watches the connections the thread's HTTP client keeps for
// reuse (driversdk/http_client.hpp): one that its server closes or sends
// unasked bytes on is dropped, and one still quiet when the wait ends needs
// no look of its own before the thread's next request. Every member may be
// called from any thread.
class StopSignal {
 public:
  using Clock = std::chrono::steady_clock;

  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Close();
  bool Closed() const;
  // Blocks until the signal is closed or `deadline` passes; true when closed.
  // A signal already closed, or a deadline already passed, makes no system
  // call.
  bool WaitUntil(Clock::time_point deadline) const;

 private:
  // Waits on the futex word alone until the signal closes or `deadline`
  // passes; true when closed.
  bool WaitOnWord(Clock::time_point deadline) const;

  std::atomic<std::uint32_t> closed_{0};  // a futex word: 1 once closed
  int fd_ = -1;                           // eventfd, readable once closed; -1: none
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

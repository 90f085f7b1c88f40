#include "driversdk/sync.hpp"

namespace driversdk {

void StopSignal::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool StopSignal::WaitUntil(Clock::time_point deadline) const {
  MutexLock lock(mu_);
  while (!closed_) {
    if (!mu_.WaitUntil(cv_, deadline)) return closed_;
  }
  return true;
}

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
}

// Notifies with the lock held: a waiter that wakes may destroy the group as
// soon as it can take the lock.
void WaitGroup::Done() {
  MutexLock lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  MutexLock lock(mu_);
  while (count_ > 0) mu_.Wait(cv_);
}

int WaitGroup::Count() const {
  MutexLock lock(mu_);
  return count_;
}

void Ticker::Take(Clock::time_point now) {
  if (now < start_) now = start_;
  const auto periods = (now - start_) / period_;
  next_ = start_ + (periods + 1) * period_;
}

}  // namespace driversdk

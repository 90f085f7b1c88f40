#include "driversdk/sync.hpp"

namespace driversdk {

void StopSignal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool StopSignal::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return closed_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

// Notifies with the lock held: a waiter that wakes may destroy the group as
// soon as it can take the lock.
void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

int WaitGroup::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

void Ticker::Take(Clock::time_point now) {
  if (now < start_) now = start_;
  const auto periods = (now - start_) / period_;
  next_ = start_ + (periods + 1) * period_;
}

}  // namespace driversdk

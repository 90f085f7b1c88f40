#include "driversdk/sync.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <ctime>
#include <span>

#include "idle_watch.hpp"

namespace driversdk {

namespace {

using Clock = StopSignal::Clock;

// The most kept connections one wait watches; more are looked at when used.
constexpr std::size_t kWatchedMax = 8;

timespec ToTimespec(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return timespec{static_cast<time_t>(s.count()), static_cast<long>(ns.count())};
}

std::uint32_t* FutexWord(const std::atomic<std::uint32_t>& word) {
  // The futex is the atomic's own 32 bits; the kernel only reads them.
  return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word));
}

// Waits while `word` holds 0, until woken or `deadline` (CLOCK_MONOTONIC, the
// steady clock's) has passed; may return early, as a futex does.
void FutexWait(const std::atomic<std::uint32_t>& word, Clock::time_point deadline) {
  const timespec at = ToTimespec(deadline.time_since_epoch());
  ::syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &at, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(const std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, FutexWord(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr,
            0);
}

}  // namespace

bool StopSignal::WaitOnWord(Clock::time_point deadline) const {
  while (!Closed() && Clock::now() < deadline) FutexWait(closed_, deadline);
  return Closed();
}

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Close() {
  if (closed_.exchange(1, std::memory_order_acq_rel) != 0) return;
  if (fd_ >= 0) {
    // Never read: the descriptor stays readable for every later wait.
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Waiters without the descriptor (none, or a poll that failed) wait on the
  // word itself.
  FutexWakeAll(closed_);
}

bool StopSignal::Closed() const { return closed_.load(std::memory_order_acquire) != 0; }

bool StopSignal::WaitUntil(Clock::time_point deadline) const {
  if (Closed()) return true;
  if (fd_ < 0) return WaitOnWord(deadline);
  std::array<pollfd, 1 + kWatchedMax> fds{};
  fds[0] = pollfd{fd_, POLLIN, 0};
  std::size_t watched = idle_watch::Collect(std::span(fds).subspan(1));
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return Closed();
    const timespec left = ToTimespec(deadline - now);
    const int n = ::ppoll(fds.data(), 1 + watched, &left, nullptr);
    if (Closed()) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The poll itself failed (no memory for it): the rest of the wait
      // without the watch.
      return WaitOnWord(deadline);
    }
    const auto entries = std::span(fds).subspan(1, watched);
    if (n == 0) {
      // The poll's timer fired at the deadline or later, and the kept
      // connections were looked at once more after it.
      idle_watch::Seen(entries, deadline);
      return false;
    }
    // A kept connection turned readable: it is dropped, the others are
    // watched on.
    idle_watch::Seen(entries, now);
    watched = idle_watch::Collect(std::span(fds).subspan(1));
  }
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

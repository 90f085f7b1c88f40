// Lock discipline the compiler checks: the thread-safety annotations of
// clang's -Wthread-safety (named as in Abseil's thread_annotations.h, with
// this project's prefix, so that they never clash with the unprefixed ones
// gRPC's headers bring), and a mutex and a scoped lock that carry them.
// libstdc++'s std::mutex and std::lock_guard carry none, so a field guarded by
// a std::mutex could not be checked.
//
// Under g++ the annotations expand to nothing; make tidy parses the product
// with clang and -Wthread-safety, and any finding fails it.
//
//   driversdk::Mutex mu;
//   int count DRIVERSDK_GUARDED_BY(mu) = 0;
//   void Bump() DRIVERSDK_REQUIRES(mu) { ++count; }
//   ...
//   driversdk::MutexLock lock(mu);
//   Bump();
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DRIVERSDK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRIVERSDK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define DRIVERSDK_CAPABILITY(x) DRIVERSDK_THREAD_ANNOTATION(capability(x))
// An RAII type that holds a lock for its lifetime.
#define DRIVERSDK_SCOPED_CAPABILITY DRIVERSDK_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only with the lock held.
#define DRIVERSDK_GUARDED_BY(x) DRIVERSDK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define DRIVERSDK_PT_GUARDED_BY(x) DRIVERSDK_THREAD_ANNOTATION(pt_guarded_by(x))
// A function that must be called with the lock held (and returns with it).
#define DRIVERSDK_REQUIRES(...) DRIVERSDK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DRIVERSDK_EXCLUSIVE_LOCKS_REQUIRED(...) DRIVERSDK_REQUIRES(__VA_ARGS__)
// A function that takes the lock itself, so it must not be called holding it.
#define DRIVERSDK_EXCLUDES(...) DRIVERSDK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes, or gives up, the lock and returns without releasing
// (taking) it.
#define DRIVERSDK_ACQUIRE(...) DRIVERSDK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DRIVERSDK_RELEASE(...) DRIVERSDK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// Leaves a function out of the analysis; say why beside it.
#define DRIVERSDK_NO_THREAD_SAFETY_ANALYSIS DRIVERSDK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace driversdk {

// A std::mutex the analysis knows as a lock. Waiting on a condition variable
// goes through the mutex, which the caller holds: the wait gives the lock up
// and has it again when it returns, so for the analysis it stays held.
class DRIVERSDK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() DRIVERSDK_ACQUIRE() { mu_.lock(); }
  void Unlock() DRIVERSDK_RELEASE() { mu_.unlock(); }

  // One wait on `cv`, which may also wake spuriously: callers wait in a loop
  // on their condition.
  void Wait(std::condition_variable& cv) DRIVERSDK_REQUIRES(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    cv.wait(lock);
    lock.release();
  }

  // As Wait, but false once `deadline` has passed.
  template <class Clock, class Duration>
  bool WaitUntil(std::condition_variable& cv,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      DRIVERSDK_REQUIRES(this) {
    std::unique_lock lock(mu_, std::adopt_lock);
    const bool woken = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to the end of its scope.
class DRIVERSDK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) DRIVERSDK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() DRIVERSDK_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace driversdk

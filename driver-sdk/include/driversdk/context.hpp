// Context: a cancellation-and-deadline token for outbound calls.
//
//   Context::Background()            never cancelled, no deadline
//   Context::WithTimeout(parent, d)  deadline = earlier of now+d and parent's
//   Context::WithCancel(parent)      cancellable by Cancel()
//
// A derived Context is a scope: destroying it releases it (it becomes done
// with Canceled unless it was already done), so "released on every path"
// holds by construction. Cancelling a Context reaches every Context derived
// from it. A Context may be read and waited on from any thread; it is
// move-only, and derived Contexts must not outlive their parent's scope
// object (they hold the parent's state alive, so doing so is merely useless,
// not unsafe).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "driversdk/error.hpp"

namespace driversdk {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static const Context& Background();
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithCancel(const Context& parent);

  Context(Context&&) noexcept;
  Context& operator=(Context&&) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this Context and everything derived from it. Idempotent.
  void Cancel() const;

  // The effective deadline (own or inherited, whichever is earlier).
  std::optional<Clock::time_point> Deadline() const;

  // Time left until the deadline (zero when passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

  bool Done() const;

  // Why the Context is done: Canceled ("context canceled") or
  // DeadlineExceeded ("context deadline exceeded"); nullopt while not done.
  std::optional<Error> Err() const;

  // Blocks until the Context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

  struct State;

  // A call made when the Context is cancelled (itself or through a parent),
  // for as long as the hook lives; made at once, on the registering thread,
  // when it is cancelled already. Reaching the deadline makes no call: a
  // waiter bounds its own waits by Deadline(). The call runs on the
  // cancelling thread while the Context's lock is held, so it must be short
  // and must not use this Context. Destroying the hook removes it; once the
  // destructor returns the call is neither running nor made later.
  class CancelHook {
   public:
    CancelHook() = default;
    CancelHook(CancelHook&&) noexcept;
    CancelHook& operator=(CancelHook&&) noexcept;
    CancelHook(const CancelHook&) = delete;
    CancelHook& operator=(const CancelHook&) = delete;
    ~CancelHook();

   private:
    friend class Context;
    void Reset();
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace driversdk

#include "driversdk/context.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/container/small_vector.hpp>
#include <condition_variable>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include "driversdk/thread_annotations.hpp"

namespace driversdk {

// Deadlines never move once a Context exists, so the effective deadline is
// fixed at derivation and Done() needs no timer: it compares with the clock.
// Cancellation is pushed down the tree through the weak list of children.
struct Context::State {
  using TimePoint = Clock::time_point;

  // The process-wide background state ignores Cancel and keeps no children.
  bool background = false;
  std::optional<TimePoint> deadline;
  // Held so that a child keeps its parent's state (and its children list)
  // alive for unregistering; the parent reaches children only weakly. Empty
  // for a child of the background, which lives as long as the process.
  std::shared_ptr<State> parent;

  Mutex mu;
  // Made by the first WaitFor: most Contexts are never waited on.
  std::unique_ptr<std::condition_variable> cv DRIVERSDK_GUARDED_BY(mu);
  // Set once, under `mu`, after `cancelledAt`; read without the lock by the
  // checks that only ask whether it is set.
  std::atomic<bool> cancelled = false;
  TimePoint cancelledAt DRIVERSDK_GUARDED_BY(mu){};
  std::vector<std::weak_ptr<State>> children DRIVERSDK_GUARDED_BY(mu);
  // Calls to make on cancellation, by hook id; made and cleared under `mu`.
  // Room for two in place: a request's hook costs no allocation.
  boost::container::small_vector<std::pair<std::uint64_t, std::function<void()>>, 2> hooks
      DRIVERSDK_GUARDED_BY(mu);
  std::uint64_t nextHook DRIVERSDK_GUARDED_BY(mu) = 0;
};

namespace {

using State = Context::State;
using Clock = Context::Clock;

// Where derived Contexts' states come from: each thread keeps up to four
// freed blocks for its next ones, so that a loop that derives a Context per
// pass allocates nothing once it has derived one. A block freed on another
// thread joins that thread's shelf; a thread's blocks are freed when it
// ends. One resource serves every thread: each call works on the calling
// thread's own shelf.
struct Block {
  void* p;
  std::size_t bytes;
  std::size_t align;
};

struct Shelf {
  std::array<Block, 4> kept{};
  std::size_t count = 0;
  Shelf() = default;
  Shelf(const Shelf&) = delete;
  Shelf& operator=(const Shelf&) = delete;
  ~Shelf();
};

// On the heap: every thread has room for its thread-local objects, only the
// ones that derive Contexts fill a shelf.
thread_local std::unique_ptr<Shelf> tShelf;
thread_local bool tShelfGone = false;  // the thread's shelf is destroyed: keep nothing more

// The calling thread's shelf; nothing once it is gone.
Shelf* ThisThreadsShelf() {
  if (tShelfGone) return nullptr;
  if (!tShelf) tShelf = std::make_unique<Shelf>();
  return tShelf.get();
}

Shelf::~Shelf() {
  tShelfGone = true;
  while (count > 0) {
    const Block& b = kept[--count];
    ::operator delete(b.p, std::align_val_t(b.align));
  }
}

class RecyclingResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

void* RecyclingResource::do_allocate(std::size_t bytes, std::size_t align) {
  if (Shelf* shelf = ThisThreadsShelf()) {
    for (std::size_t i = shelf->count; i > 0; --i) {
      Block& b = shelf->kept[i - 1];
      if (b.bytes != bytes || b.align != align) continue;
      void* p = b.p;
      b = shelf->kept[--shelf->count];
      return p;
    }
  }
  return ::operator new(bytes, std::align_val_t(align));
}

void RecyclingResource::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  Shelf* shelf = ThisThreadsShelf();
  if (shelf != nullptr && shelf->count < shelf->kept.size()) {
    shelf->kept[shelf->count++] = Block{p, bytes, align};
    return;
  }
  ::operator delete(p, std::align_val_t(align));
}

std::pmr::memory_resource& States() {
  // Never destroyed: a state may be freed as late as the last thread ends.
  static auto* const resource = new RecyclingResource();
  return *resource;
}

const std::shared_ptr<State>& BackgroundState() {
  static const std::shared_ptr<State> state = [] {
    auto s = std::make_shared<State>();
    s->background = true;
    return s;
  }();
  return state;
}

// now + d without overflowing for huge timeouts.
Clock::time_point SaturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d <= Clock::duration::zero()) return t;
  if (t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

bool DeadlinePassed(const State& s, Clock::time_point now) {
  return s.deadline.has_value() && now >= *s.deadline;
}

// Marks `s` and every descendant cancelled at `at`. Locks are taken one at a
// time: the children are collected under the parent's lock, then cancelled.
void CancelTree(const std::shared_ptr<State>& s, Clock::time_point at) {
  if (s->background) return;
  std::vector<std::shared_ptr<State>> kids;
  std::condition_variable* waiters = nullptr;  // lives as long as `s`
  {
    MutexLock lock(s->mu);
    if (s->cancelled.load(std::memory_order_relaxed)) return;
    s->cancelledAt = at;
    s->cancelled.store(true, std::memory_order_release);
    for (const auto& w : s->children) {
      if (auto kid = w.lock()) kids.push_back(std::move(kid));
    }
    s->children.clear();
    for (auto& hook : s->hooks) hook.second();
    s->hooks.clear();
    waiters = s->cv.get();
  }
  if (waiters != nullptr) waiters->notify_all();
  for (const auto& kid : kids) CancelTree(kid, at);
}

// A child of `p` whose deadline is the earlier of `own` and the parent's.
std::shared_ptr<State> DeriveState(const std::shared_ptr<State>& p,
                                   std::optional<Clock::time_point> own) {
  auto child = std::allocate_shared<State>(std::pmr::polymorphic_allocator<State>(&States()));
  child->deadline = p->deadline;
  if (own && (!child->deadline || *own < *child->deadline)) child->deadline = own;
  if (p->background) return child;
  child->parent = p;
  // Registering under the parent's lock closes the race with a concurrent
  // Cancel: either the parent's Cancel sees the child or the child sees it.
  State::TimePoint parentCancelledAt;
  {
    MutexLock lock(p->mu);
    if (!p->cancelled.load(std::memory_order_relaxed)) {
      std::erase_if(p->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      p->children.push_back(child);
      return child;
    }
    parentCancelledAt = p->cancelledAt;
  }
  // Born cancelled; nobody else sees the child yet.
  MutexLock lock(child->mu);
  child->cancelledAt = parentCancelledAt;
  child->cancelled.store(true, std::memory_order_release);
  return child;
}

void UnregisterFromParent(const std::shared_ptr<State>& s) {
  if (!s->parent) return;
  MutexLock lock(s->parent->mu);
  auto& list = s->parent->children;
  std::erase_if(list, [&](const std::weak_ptr<State>& w) {
    return w.expired() || (!w.owner_before(s) && !s.owner_before(w));
  });
}

// Ends the scope of a derived Context: cancels it (unless it is already
// done, in which case Err keeps its first reason) and leaves the parent.
void Release(std::shared_ptr<State>& s) {
  if (!s || s->background) return;
  // A child of the background that nothing else holds (no hook, no child:
  // each holds the state) has nobody left to see it done.
  if (!s->parent && s.use_count() == 1) {
    s.reset();
    return;
  }
  CancelTree(s, Clock::now());
  UnregisterFromParent(s);
  s.reset();
}

}  // namespace

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context::Context(Context&& other) noexcept
    : state_(std::exchange(other.state_, BackgroundState())) {}

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    Release(state_);
    state_ = std::exchange(other.state_, BackgroundState());
  }
  return *this;
}

Context::~Context() { Release(state_); }

const Context& Context::Background() {
  static const Context background(BackgroundState());
  return background;
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return Context(DeriveState(parent.state_, deadline));
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Clock::now(), timeout));
}

Context Context::WithCancel(const Context& parent) {
  return Context(DeriveState(parent.state_, std::nullopt));
}

void Context::Cancel() const { CancelTree(state_, Clock::now()); }

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  const auto left = *state_->deadline - Clock::now();
  return std::max(left, Clock::duration::zero());
}

bool Context::Done() const {
  return state_->cancelled.load(std::memory_order_acquire) || DeadlinePassed(*state_, Clock::now());
}

std::optional<Error> Context::Err() const {
  const auto now = Clock::now();
  const bool expired = DeadlinePassed(*state_, now);
  if (state_->cancelled.load(std::memory_order_acquire)) {
    MutexLock lock(state_->mu);
    if (!expired || state_->cancelledAt < *state_->deadline) {
      return Error("context canceled", ErrorCode::Canceled);
    }
  }
  if (expired) return Error("context deadline exceeded", ErrorCode::DeadlineExceeded);
  return std::nullopt;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto now = Clock::now();
  auto until = SaturatingAdd(now, timeout);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  MutexLock lock(state_->mu);
  if (!state_->cv) state_->cv = std::make_unique<std::condition_variable>();
  while (!state_->cancelled.load(std::memory_order_relaxed) &&
         state_->mu.WaitUntil(*state_->cv, until)) {
  }
  return state_->cancelled.load(std::memory_order_relaxed) || DeadlinePassed(*state_, Clock::now());
}

Context::CancelHook Context::OnCancel(std::function<void()> fn) const {
  CancelHook hook;
  if (state_->background) return hook;
  MutexLock lock(state_->mu);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    fn();
    return hook;
  }
  hook.state_ = state_;
  hook.id_ = ++state_->nextHook;
  state_->hooks.emplace_back(hook.id_, std::move(fn));
  return hook;
}

Context::CancelHook::CancelHook(CancelHook&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::CancelHook& Context::CancelHook::operator=(CancelHook&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::CancelHook::~CancelHook() { Reset(); }

void Context::CancelHook::Reset() {
  if (!state_) return;
  {
    MutexLock lock(state_->mu);
    // Hooks end in the reverse order of their making, as scopes do: the
    // search starts at the newest.
    auto& hooks = state_->hooks;
    for (auto it = hooks.end(); it != hooks.begin();) {
      if ((--it)->first == id_) {
        hooks.erase(it);
        break;
      }
    }
  }
  state_.reset();
}

}  // namespace driversdk

/*
 * Exercises Context: deadlines, cancellation, waiting, and the hooks that run on cancel. Contexts
 * form trees below Background, and the tests check that an end travels from a parent to its
 * descendants but not upwards, and that the first reason for ending sticks. Releasing or
 * overwriting a Context ends what was derived from it, so the tests keep parents alive for as long
 * as their children must stay open. Waits are checked with wide upper bounds, so a slow machine
 * does not fail them.
 */
#include "driversdk/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace driversdk {
namespace {

using Clock = Context::Clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Context& bg() { return Context::Background(); }

// Every code other than Canceled is expected to carry the deadline text. The ASSERT leaves only
// this helper, so the calling test goes on after a failure.
void expectErr(const Context& ctx, ErrorCode code) {
  auto err = ctx.Err();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code(), code);
  EXPECT_EQ(err->message(), code == ErrorCode::Canceled ? "context canceled"
                                                         : "context deadline exceeded");
}

TEST(ContextTest, BackgroundIsNeverDone) {
  // Cancelling Background has no effect, which matters because the whole process shares it and the
  // other tests derive from it.
  bg().Cancel();
  auto child = Context::WithCancel(bg());
  child.Cancel();
  EXPECT_FALSE(bg().Done());
  EXPECT_FALSE(bg().Err().has_value());
  EXPECT_FALSE(bg().Deadline().has_value());
  EXPECT_FALSE(bg().Remaining().has_value());
  EXPECT_FALSE(bg().WaitFor(milliseconds(1)));
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, EffectiveDeadlineIsTheEarlierOfOwnAndParents) {
  // An hour of headroom keeps every deadline in the future, and fixed time points allow exact
  // comparison: in "own earlier" the child must end at t0 + 500 ms, not at the parent's t0 + 5 s.
  const auto t0 = Clock::now() + hours(1);
  struct Case {
    std::string name;
    std::optional<Clock::duration> parent;  // none: derive from Background
    Clock::duration own;
    Clock::duration want;
  };
  const std::vector<Case> cases = {
      {"parent earlier", seconds(1), seconds(5), seconds(1)},
      {"own earlier", seconds(5), milliseconds(500), milliseconds(500)},
      {"equal", seconds(2), seconds(2), seconds(2)},
      {"no parent deadline", std::nullopt, seconds(3), seconds(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = c.parent ? Context::WithDeadline(bg(), t0 + *c.parent) : Context::WithCancel(bg());
    auto child = Context::WithDeadline(parent, t0 + c.own);
    ASSERT_TRUE(child.Deadline().has_value());
    EXPECT_EQ(*child.Deadline(), t0 + c.want);
    // A cancellable child inherits the deadline unchanged.
    auto grandchild = Context::WithCancel(child);
    EXPECT_EQ(grandchild.Deadline(), child.Deadline());
  }
}

TEST(ContextTest, TimeoutsSetTheDeadlineFromNow) {
  // The clock is read on both sides of the call, so the deadline must lie between the two readings
  // plus 10 s, however long the call took.
  const auto before = Clock::now();
  auto ctx = Context::WithTimeout(bg(), seconds(10));
  const auto after = Clock::now();
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_GE(*ctx.Deadline(), before + seconds(10));
  EXPECT_LE(*ctx.Deadline(), after + seconds(10));
  EXPECT_LE(*ctx.Remaining(), seconds(10));
  EXPECT_GT(*ctx.Remaining(), seconds(5));

  // A timeout too large to add to the clock saturates instead of wrapping.
  auto forever = Context::WithTimeout(bg(), Clock::duration::max());
  // A wrapped sum would lie in the past and make the Context done at once.
  EXPECT_FALSE(forever.Done());
  EXPECT_GT(*forever.Remaining(), hours(24 * 365));
}

TEST(ContextTest, PassedDeadlineMakesItDone) {
  auto expired = Context::WithDeadline(bg(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(expired.Done());
  // The time left stops at zero and does not turn negative, although the deadline passed a
  // millisecond ago.
  EXPECT_EQ(*expired.Remaining(), Clock::duration::zero());
  expectErr(expired, ErrorCode::DeadlineExceeded);

  // A child with a later deadline of its own is done through its parent.
  auto child = Context::WithTimeout(expired, hours(1));
  EXPECT_TRUE(child.Done());
  expectErr(child, ErrorCode::DeadlineExceeded);

  // Cancelling after the deadline does not change the reason.
  expired.Cancel();
  expectErr(expired, ErrorCode::DeadlineExceeded);
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceledAfterTheDeadlinePasses) {
  auto ctx = Context::WithTimeout(bg(), milliseconds(20));
  ctx.Cancel();
  // Sleeping past the deadline makes both reasons apply; the one that came first must stay.
  std::this_thread::sleep_until(*ctx.Deadline() + milliseconds(1));
  expectErr(ctx, ErrorCode::Canceled);
}

TEST(ContextTest, NotDoneBeforeDeadlineOrCancel) {
  auto ctx = Context::WithTimeout(bg(), hours(1));
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
}

TEST(ContextTest, CancelReachesEveryDescendantAndNothingAbove) {
  // The tree: root has the children a and b, a has a1 and a2, and a1 has a1x. Cancelling a must
  // end a1x two levels down, yet leave root and the sibling b open.
  auto root = Context::WithCancel(bg());
  auto a = Context::WithTimeout(root, hours(1));
  auto a1 = Context::WithCancel(a);
  auto a2 = Context::WithTimeout(a, hours(1));
  auto a1x = Context::WithCancel(a1);
  auto b = Context::WithCancel(root);

  a.Cancel();
  for (const Context* c : {&a, &a1, &a2, &a1x}) {
    EXPECT_TRUE(c->Done());
    expectErr(*c, ErrorCode::Canceled);
  }
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(b.Done());

  root.Cancel();
  root.Cancel();  // idempotent
  EXPECT_TRUE(b.Done());
  expectErr(root, ErrorCode::Canceled);
  // Deriving from a cancelled parent gives a cancelled child.
  auto late = Context::WithTimeout(root, hours(1));
  expectErr(late, ErrorCode::Canceled);
}

TEST(ContextTest, ReleasingADerivedContextEndsItsDescendants) {
  std::optional<Context> parent = Context::WithTimeout(bg(), hours(1));
  auto child = Context::WithCancel(*parent);
  auto grandchild = Context::WithTimeout(child, hours(1));
  // Destroys the parent while its descendants live on. All deadlines are an hour off, so the
  // release alone can have ended them, and it counts as a cancel.
  parent.reset();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  expectErr(grandchild, ErrorCode::Canceled);
}

TEST(ContextTest, ReleasingAnExpiredContextKeepsTheDeadlineReason) {
  std::optional<Context> parent = Context::WithDeadline(bg(), Clock::now() - milliseconds(1));
  auto child = Context::WithCancel(*parent);
  // The deadline had already passed before the release, so the child reports that and not a
  // cancel.
  parent.reset();
  expectErr(child, ErrorCode::DeadlineExceeded);
}

TEST(ContextTest, MoveKeepsTheStateAndLeavesAnInertContext) {
  auto original = Context::WithCancel(bg());
  auto child = Context::WithCancel(original);
  Context moved(std::move(original));

  // The moved-from Context neither ends anything nor is ever done.
  original.Cancel();
  // After the move this object no longer refers to the state the child hangs from, so its Cancel
  // does not reach the child.
  EXPECT_FALSE(original.Done());
  EXPECT_FALSE(original.Err().has_value());
  EXPECT_FALSE(child.Done());

  moved.Cancel();
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, MoveAssignmentReleasesTheOverwrittenContext) {
  auto target = Context::WithCancel(bg());
  auto child = Context::WithCancel(target);
  // The child belongs to the Context being replaced, so the assignment must end it while the new
  // one in target stays open.
  target = Context::WithTimeout(bg(), hours(1));
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(target.Done());
  EXPECT_TRUE(target.Deadline().has_value());
}

TEST(ContextTest, WaitForReturnsOnTimeoutDeadlineOrCancel) {
  // Plain timeout: not done.
  auto open = Context::WithCancel(bg());
  auto start = Clock::now();
  EXPECT_FALSE(open.WaitFor(milliseconds(20)));
  EXPECT_GE(Clock::now() - start, milliseconds(20));

  // The deadline ends the wait early.
  auto timed = Context::WithTimeout(bg(), milliseconds(30));
  // The Context's own 30 ms deadline cuts the 60 s wait short, and the result is true because the
  // Context is done, unlike the plain timeout above.
  EXPECT_TRUE(timed.WaitFor(seconds(60)));
  EXPECT_GE(Clock::now(), *timed.Deadline());
  EXPECT_LT(Clock::now() - start, seconds(30));

  // Already done: returns at once.
  EXPECT_TRUE(timed.WaitFor(seconds(60)));
  // Even a wait of no length reports true on a Context that has ended.
  EXPECT_TRUE(timed.WaitFor(Clock::duration::zero()));
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  struct Case {
    std::string name;
    bool cancel_parent;
  };
  for (const auto& c : std::vector<Case>{{"own cancel", false}, {"parent cancel", true}}) {
    SCOPED_TRACE(c.name);
    auto parent = Context::WithCancel(bg());
    auto ctx = Context::WithTimeout(parent, hours(1));
    std::atomic<bool> waiting{false};
    std::thread canceller([&] {
      while (!waiting.load()) std::this_thread::yield();
      // The flag is set just before the wait begins, so the pause gives the main thread time to
      // block in it. Should the cancel still come first, the wait returns true at once and the
      // test holds either way.
      std::this_thread::sleep_for(milliseconds(20));
      (c.cancel_parent ? parent : ctx).Cancel();
    });
    const auto start = Clock::now();
    waiting = true;
    // The longest duration must not overflow when turned into a point in time; the cancel then has
    // to end the wait well before the Context's hour.
    EXPECT_TRUE(ctx.WaitFor(Clock::duration::max()));
    EXPECT_LT(Clock::now() - start, seconds(30));
    // The thread uses parent, ctx and waiting by reference, so it must end before this round of
    // the loop destroys them.
    canceller.join();
    expectErr(ctx, ErrorCode::Canceled);
  }
}

TEST(ContextTest, ConcurrentDeriveReleaseAndCancel) {
  auto root = Context::WithCancel(bg());
  std::atomic<bool> cancelled{false};
  std::atomic<int> undone_after_cancel{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Read before deriving: only rounds that began after the cancel had finished must see a
        // done grandchild. A round that overlaps the cancel may see either state and is not
        // counted.
        const bool was_cancelled = cancelled.load();
        auto child = Context::WithTimeout(root, hours(1));
        auto grandchild = Context::WithCancel(child);
        if (was_cancelled && !grandchild.Done()) ++undone_after_cancel;
      }
    });
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(5));
    root.Cancel();
    // Set only after Cancel has returned; set earlier, the flag would let a worker count a
    // grandchild derived before the cancel took effect.
    cancelled = true;
  });
  canceller.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(undone_after_cancel.load(), 0);
  EXPECT_TRUE(Context::WithCancel(root).Done());
}

// A cancel hook runs once when its Context (or a parent) is cancelled while
// the hook lives, at once when it is already cancelled, never for a deadline
// or after the hook is gone.
TEST(ContextTest, CancelHooksRunOnCancelWhileTheyLive) {
  std::atomic<int> calls{0};
  auto count = [&] { ++calls; };

  auto parent = Context::WithCancel(bg());
  auto child = Context::WithTimeout(parent, hours(1));
  {
    auto hook = child.OnCancel(count);
    // The hook sits on the child, yet a cancel of the parent runs it, and the count is checked
    // without waiting, so the call must be over when Cancel returns.
    parent.Cancel();
    EXPECT_EQ(calls.load(), 1);
    parent.Cancel();
    EXPECT_EQ(calls.load(), 1);
  }
  auto late = child.OnCancel(count);
  EXPECT_EQ(calls.load(), 2) << "a hook on a cancelled Context runs at once";

  auto expiring = Context::WithTimeout(bg(), milliseconds(1));
  auto expiry_hook = expiring.OnCancel(count);
  // The wait ends through the deadline, while the hook is still in place to show that it stays
  // silent.
  EXPECT_TRUE(expiring.WaitFor(seconds(5)));
  EXPECT_EQ(calls.load(), 2) << "a deadline runs no hook";

  auto other = Context::WithCancel(bg());
  { auto gone = other.OnCancel(count); }
  // Moving a hook hands over its registration: of the destroyed hook and the moved pair, one call
  // is left, which takes the count from 2 to 3.
  auto moved_from = other.OnCancel(count);
  auto moved_to = std::move(moved_from);
  other.Cancel();
  EXPECT_EQ(calls.load(), 3) << "only the live hook runs";

  auto never = bg().OnCancel(count);
  bg().Cancel();
  EXPECT_EQ(calls.load(), 3);
}

// Removing a hook while another thread cancels: once the removal returns, the
// hook neither runs nor will run.
TEST(ContextTest, ARemovedCancelHookIsNotRunningAnyMore) {
  // Many rounds let the removal and the cancel meet in different orders.
  for (int i = 0; i < 200; ++i) {
    auto ctx = Context::WithCancel(bg());
    auto alive = std::make_unique<std::atomic<int>>(0);
    std::atomic<int>* counter = alive.get();
    // The hook holds a bare pointer and does not keep the counter alive, so the counter's lifetime
    // depends on the removal below.
    auto hook = ctx.OnCancel([counter] { counter->fetch_add(1); });
    std::thread canceller([&] { ctx.Cancel(); });
    // Assigning an empty hook removes the old one. If the callback is running at that moment, the
    // assignment must wait for it, since the counter is freed right after.
    hook = Context::CancelHook();
    const int seen = counter->load();
    alive.reset();  // a late call would touch freed memory
    canceller.join();
    // Either order is valid: 0 when the removal won, 1 when the cancel did.
    EXPECT_LE(seen, 1);
  }
}

}  // namespace
}  // namespace driversdk

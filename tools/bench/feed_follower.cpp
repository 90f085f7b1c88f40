/*
 * Turns the core's journal into a growing in-memory list that other threads can wait on. One
 * background thread polls the feed, stamps each reply and appends its entries to `arrivals_`;
 * callers read or wait under the same mutex. The list only grows, so an index taken with Count
 * before an action stays valid for a WaitFor after it. ReadJournal is the one-shot read, which the
 * constructor also uses to find where following begins.
 */
#include "feed_follower.hpp"

namespace bench {

namespace {

Arrival arrivalOf(const coreadmin::FeedEntry& e, SteadyTime seen) {
  return {.seq = e.seq,
          .device = e.device,
          .value = e.value,
          .receivedUnixMs = e.receivedUnixMs,
          .seen = seen};
}

}  // namespace

driversdk::Result<JournalPage> ReadJournal(const std::string& httpBase, const std::string& device,
                                           std::int64_t afterSeq, bool newestOnly) {
  const coreadmin::CoreAdmin core(httpBase);
  // A full read asks for at most 1000 entries; a caller with more to read goes on from `lastSeq`.
  auto page = core.Feed(
      {.device = device, .after = afterSeq, .limit = newestOnly ? 1 : 1000, .tail = newestOnly});
  if (!page) return driversdk::Fail(page.error());
  JournalPage out;
  out.lastSeq = page->nextAfter;
  for (const auto& e : page->entries) out.entries.push_back(arrivalOf(e, {}));
  return out;
}

FeedFollower::FeedFollower(std::string httpBase, std::string device)
    : core_(std::move(httpBase)), device_(std::move(device)) {
  if (auto newest = ReadJournal(core_.Base(), device_, 0, /*newestOnly=*/true)) {
    startAfter_ = newest->lastSeq;
  }
  // Started last, because run() reads `startAfter_` without the lock.
  thread_ = std::jthread([this] { run(); });
}

// `thread_` is the last member, so it is joined first, while the mutex, condition variable and
// list it uses still exist.
FeedFollower::~FeedFollower() {
  {
    const driversdk::MutexLock lock(mu_);
    stopping_ = true;
  }
  // The thread ends after its current poll, which the core holds for at most
  // a second.
}

void FeedFollower::run() {
  std::int64_t after = startAfter_;
  for (;;) {
    {
      const driversdk::MutexLock lock(mu_);
      if (stopping_) return;
    }
    auto page = core_.Feed({.device = device_, .after = after, .wait = std::chrono::seconds(1)});
    // Taken before any copying, to stay close to the reply; all entries of one reply share it.
    const SteadyTime seen = std::chrono::steady_clock::now();
    if (!page) {
      // `after` is unchanged, so the retry asks for the same entries; the pause prevents a busy
      // loop while the core is away.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    after = page->nextAfter;
    if (page->entries.empty()) continue;
    std::vector<Arrival> batch;
    for (const auto& e : page->entries) batch.push_back(arrivalOf(e, seen));
    {
      const driversdk::MutexLock lock(mu_);
      arrivals_.insert(arrivals_.end(), batch.begin(), batch.end());
    }
    changed_.notify_all();
  }
}

std::size_t FeedFollower::Count() {
  const driversdk::MutexLock lock(mu_);
  return arrivals_.size();
}

std::vector<Arrival> FeedFollower::Since(std::size_t from) {
  const driversdk::MutexLock lock(mu_);
  if (from >= arrivals_.size()) return {};
  return {arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end()};
}

Arrival FeedFollower::At(std::size_t index) {
  const driversdk::MutexLock lock(mu_);
  // Throws std::out_of_range for an index not reached yet.
  return arrivals_.at(index);
}

std::optional<std::pair<std::size_t, Arrival>> FeedFollower::WaitFor(
    std::size_t from, double value, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const driversdk::MutexLock lock(mu_);
  for (std::size_t i = from;;) {
    for (; i < arrivals_.size(); ++i) {
      if (arrivals_[i].value == value) return std::make_pair(i, arrivals_[i]);
    }
    // Waiting releases the lock, so a batch may land just as the deadline passes: with `i` at 3
    // and five arrivals now, entries 3 and 4 are still checked before giving up.
    if (!mu_.WaitUntil(changed_, deadline) && i == arrivals_.size()) return std::nullopt;
  }
}

bool FeedFollower::WaitCount(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const driversdk::MutexLock lock(mu_);
  while (arrivals_.size() < count) {
    if (!mu_.WaitUntil(changed_, deadline)) return arrivals_.size() >= count;
  }
  return true;
}

}  // namespace bench

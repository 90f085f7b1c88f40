// Follows the core's journal of telemetry for one device with back-to-back
// long polls of /dev/feed, and stamps every entry with the steady-clock time
// its reply reached the harness. That time is when the harness learns that
// the telemetry arrived at the core: the core's own stamp is whole
// milliseconds, too coarse for sub-millisecond paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_admin.hpp"
#include "driversdk/error.hpp"
#include "driversdk/thread_annotations.hpp"

namespace bench {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Arrival {
  std::int64_t seq = 0;
  std::string device{};
  double value = 0;
  std::int64_t receivedUnixMs = 0;  // the core's own stamp
  SteadyTime seen;
};

// Every telemetry entry of the device's brightness after `afterSeq`, read in
// one request that the core answers at once; `lastSeq` is the newest seq.
struct JournalPage {
  std::vector<Arrival> entries;
  std::int64_t lastSeq = 0;
};

class FeedFollower {
 public:
  // `httpBase` is "http://host:port"; an empty `device` follows every
  // device. Entries already in the journal are
  // skipped: following starts after the newest one when the constructor
  // returns, so nothing made after that is missed.
  FeedFollower(std::string httpBase, std::string device);
  ~FeedFollower();
  FeedFollower(const FeedFollower&) = delete;
  FeedFollower& operator=(const FeedFollower&) = delete;

  // The number of arrivals so far; an index for WaitFor.
  std::size_t Count();
  // Waits for the first arrival at or after index `from` whose value is
  // `value`, and returns it with its index; nothing after `timeout`.
  std::optional<std::pair<std::size_t, Arrival>> WaitFor(std::size_t from, double value,
                                                         std::chrono::milliseconds timeout);
  // Waits until at least `count` arrivals have been seen.
  bool WaitCount(std::size_t count, std::chrono::milliseconds timeout);
  Arrival At(std::size_t index);
  // The arrivals from index `from` on.
  std::vector<Arrival> Since(std::size_t from);

 private:
  void run();

  coreadmin::CoreAdmin core_;
  std::string device_;
  std::int64_t startAfter_ = 0;
  driversdk::Mutex mu_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_ DRIVERSDK_GUARDED_BY(mu_);
  bool stopping_ DRIVERSDK_GUARDED_BY(mu_) = false;
  std::jthread thread_;
};

// One page of the journal that the core answers at once, without a feed
// follower running: nothing of the harness competes with the driver while
// the page's entries are made. With `newestOnly` the page holds only the
// newest entry (its lastSeq is where to continue from).
driversdk::Result<JournalPage> ReadJournal(const std::string& httpBase, const std::string& device,
                                           std::int64_t afterSeq, bool newestOnly = false);

}  // namespace bench

/*
 * Stores published messages under rising ids and hands them to polls, at once or after a wait.
 * Publish, Expire and Close follow one pattern: change the state and take the finished polls out
 * under mu_, then answer them after the lock is released. Poll looks for messages and parks under
 * a single lock, so a publish can't fall between the two. The ids in messages_ must keep
 * ascending, since collectLocked finds its start by binary search.
 */
#include "bus.hpp"

#include <algorithm>

#include "driversdk/text.hpp"

namespace devcore {

using driversdk::EqualFold;
using driversdk::TrimSpace;

bool Reaches(const DriverMessage& m, std::string_view driver) {
  driver = TrimSpace(driver);
  const std::string_view target = TrimSpace(m.TargetDriver);
  if (!target.empty()) return EqualFold(target, driver);
  // The sender is excluded only here, for messages without a target; one that names its own sender
  // does reach it.
  return !EqualFold(TrimSpace(m.SourceDriver), driver);
}

// A history of 0 is raised to 1, so the newest message is still stored when parked polls collect
// it.
MessageBus::MessageBus(std::size_t history, NowMs now_ms, std::int64_t last_id)
    : history_(std::max<std::size_t>(history, 1)), now_ms_(std::move(now_ms)), last_id_(last_id) {}

void MessageBus::ContinueAbove(std::int64_t id) {
  const driversdk::MutexLock lock(mu_);
  // Taking the larger value means a low `id` can't move the counter back and cause ids to be given
  // out twice.
  last_id_ = std::max(last_id_, id);
}

void MessageBus::RaiseIdCeiling(std::int64_t ceiling) {
  const driversdk::MutexLock lock(mu_);
  // The first ceiling set replaces "none"; later ones only raise it.
  if (!ceiling_set_ || ceiling > id_ceiling_) id_ceiling_ = ceiling;
  ceiling_set_ = true;
}

driversdk::Result<Delivery> MessageBus::Publish(std::string source, std::string target,
                                                std::string type, std::string payload,
                                                std::string correlation) {
  Delivery d;
  // Parked polls that the message completes, answered once the lock is let go.
  Parked::Answers completed;
  {
    const driversdk::MutexLock lock(mu_);
    // Checked before anything changes, so a refused publish uses up no id. With a ceiling of 10,
    // id 10 is still given out and the next publish fails.
    if (last_id_ >= id_ceiling_) {
      return driversdk::Fail("message ids beyond " + std::to_string(id_ceiling_) +
                             " are not recorded yet; try again shortly");
    }
    DriverMessage& m = d.message;
    m.ID = ++last_id_;
    m.SourceDriver = std::move(source);
    m.TargetDriver = std::move(target);
    m.Type = std::move(type);
    m.Payload = std::move(payload);
    m.Correlation = std::move(correlation);
    m.TSUnixMs = now_ms_();
    // Must come before TakeCompleted below: the completed polls get their messages from
    // collectLocked, which reads messages_. A copy is stored, as `m` refers to the message
    // returned to the caller.
    messages_.push_back(m);
    while (messages_.size() > history_) messages_.pop_front();

    if (!TrimSpace(m.TargetDriver).empty()) {
      // Listed even if that driver has never polled, whereas the branch below can name only
      // drivers already known.
      d.delivered_to.emplace_back(TrimSpace(m.TargetDriver));
    } else {
      for (const auto& id : drivers_) {
        if (Reaches(m, id)) d.delivered_to.push_back(id);
      }
    }
    // A poll the message does not reach, or one that asked for ids beyond
    // it, waits on.
    completed = parked_.TakeCompleted(
        [&](const PollQuery& q) { return Reaches(m, q.driver_id) && m.ID > q.after_id; },
        collect());
  }
  // The callbacks run without mu_, so they may call the bus again without blocking on it.
  Parked::Answer(std::move(completed));
  return d;
}

std::vector<DriverMessage> MessageBus::collectLocked(const PollQuery& q) const {
  std::vector<DriverMessage> out;
  // Ids ascend, so the first candidate is found by binary search.
  auto it = std::upper_bound(messages_.begin(), messages_.end(), q.after_id,
                             [](std::int64_t id, const DriverMessage& m) { return id < m.ID; });
  for (; it != messages_.end() && out.size() < q.limit; ++it) {
    if (Reaches(*it, q.driver_id)) out.push_back(*it);
  }
  return out;
}

void MessageBus::rememberDriverLocked(const std::string& id) {
  const std::string_view trimmed = TrimSpace(id);
  for (const auto& known : drivers_) {
    // An id that differs only in letter case or outer spaces counts as known, so "Lamp" and "
    // lamp" make one entry.
    if (EqualFold(known, trimmed)) return;
  }
  drivers_.emplace_back(trimmed);
}

MessageBus::WaiterId MessageBus::Poll(const PollQuery& q, PollDone done) {
  std::vector<DriverMessage> found;
  {
    const driversdk::MutexLock lock(mu_);
    // Done before the search, so even a poll that finds nothing makes its driver known to later
    // publishes without a target.
    rememberDriverLocked(q.driver_id);
    found = collectLocked(q);
    // Still under the lock of the search above. If it were released in between, a message
    // published then would find no parked poll to complete, and this one would wait although its
    // message was there.
    if (found.empty() && !closed_ && q.wait > std::chrono::milliseconds::zero()) {
      return parked_.Park(q, std::move(done));
    }
  }
  done(std::move(found));
  return 0;
}

void MessageBus::Expire(WaiterId id) {
  Parked::Answers expired;
  {
    const driversdk::MutexLock lock(mu_);
    // A publish may complete the same poll at about the same moment; both take it out under mu_,
    // so just one of them gets to answer it.
    expired = parked_.Take(id, collect());
  }
  Parked::Answer(std::move(expired));
}

BusStatus MessageBus::Status() const {
  const driversdk::MutexLock lock(mu_);
  return BusStatus{last_id_, parked_.Size(), drivers_};
}

void MessageBus::Close() {
  Parked::Answers all;
  {
    const driversdk::MutexLock lock(mu_);
    // Set in the same locked section that empties the parked polls, so no poll can park after the
    // last sweep and be left unanswered.
    closed_ = true;
    all = parked_.TakeAll(collect());
  }
  Parked::Answer(std::move(all));
}

}  // namespace devcore

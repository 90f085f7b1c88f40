/*
 * Numbers entries across all streams from one counter, stores each in its stream's queue, and
 * merges the queues back into sequence order when a read asks for them. A read that finds nothing
 * may park, and a later append, expiry or close completes it. These paths share one mutex:
 * finished reads are collected while it is held, and their callbacks run after its release.
 */
#include "journal.hpp"

#include <algorithm>

namespace devcore {

Journal::Journal(std::size_t history_per_stream, std::int64_t last_seq)
    : history_(std::max<std::size_t>(history_per_stream, 1)), last_seq_(last_seq) {}

namespace {

bool matches(const JournalQuery& q, const StreamKey& key) {
  return (q.kind.empty() || key.kind == q.kind) && (q.device.empty() || key.device == q.device) &&
         (q.metric.empty() || key.metric == q.metric);
}

}  // namespace

std::int64_t Journal::Append(const StreamKey& key,
                             const std::function<std::string(std::int64_t)>& render) {
  std::int64_t seq = 0;
  // Parked reads that the entry completes, answered once the lock is let go.
  Parked::Answers completed;
  {
    const driversdk::MutexLock lock(mu_);
    // Numbering and storing under one lock keeps each queue ascending by seq, which the binary
    // search in collectLocked relies on. `render` also runs under this lock.
    seq = ++last_seq_;
    auto& stream = streams_[key];
    stream.push_back(Entry{seq, std::make_shared<const std::string>(render(seq))});
    while (stream.size() > history_) stream.pop_front();
    completed = parked_.TakeCompleted(
        [&](const JournalQuery& q) { return matches(q, key) && seq > q.after; }, collect());
  }
  Parked::Answer(std::move(completed));
  return seq;
}

JournalPage Journal::collectLocked(const JournalQuery& q) const {
  std::vector<const Entry*> found;
  for (const auto& [key, stream] : streams_) {
    if (!matches(q, key)) continue;
    auto it = std::upper_bound(stream.begin(), stream.end(), q.after,
                               [](std::int64_t seq, const Entry& e) { return seq < e.seq; });
    for (; it != stream.end(); ++it) found.push_back(&*it);
  }
  std::sort(found.begin(), found.end(),
            [](const Entry* a, const Entry* b) { return a->seq < b->seq; });

  JournalPage page;
  // Starting at last_seq_ lets the next read skip entries that did not match. With matches 3, 5
  // and 8, last_seq_ 10, after 0 and limit 2, a plain read returns 3 and 5 and continues after 5;
  // a tail read returns 5 and 8 and continues after 10.
  page.next_after = std::max(q.after, last_seq_);
  if (found.size() > q.limit) {
    if (q.tail) {
      found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(q.limit));
    } else {
      found.resize(q.limit);
      // The rest is still to be read: continue after the last one returned.
      page.next_after = found.back()->seq;
    }
  }
  for (const Entry* e : found) page.entries.push_back(e->json);
  return page;
}

Journal::WaiterId Journal::Read(const JournalQuery& q, ReadDone done) {
  JournalPage page;
  {
    const driversdk::MutexLock lock(mu_);
    page = collectLocked(q);
    // Checking and parking under the same lock leaves no gap in which an append could go
    // unnoticed.
    if (page.entries.empty() && !closed_ && q.wait > std::chrono::milliseconds::zero()) {
      return parked_.Park(q, std::move(done));
    }
  }
  done(std::move(page));
  return 0;
}

void Journal::Expire(WaiterId id) {
  Parked::Answers expired;
  {
    const driversdk::MutexLock lock(mu_);
    expired = parked_.Take(id, collect());
  }
  Parked::Answer(std::move(expired));
}

void Journal::Close() {
  Parked::Answers all;
  {
    const driversdk::MutexLock lock(mu_);
    // Set in the same locked section as TakeAll, so no read can park after the last ones are
    // taken.
    closed_ = true;
    all = parked_.TakeAll(collect());
  }
  Parked::Answer(std::move(all));
}

}  // namespace devcore

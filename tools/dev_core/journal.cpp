#include "journal.hpp"

#include <algorithm>

namespace devcore {

Journal::Journal(std::size_t history_per_stream)
    : history_(std::max<std::size_t>(history_per_stream, 1)) {}

std::int64_t Journal::Append(const StreamKey& key,
                             const std::function<std::string(std::int64_t)>& render) {
  std::int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    seq = ++last_seq_;
    auto& stream = streams_[key];
    stream.push_back(Entry{seq, std::make_shared<const std::string>(render(seq))});
    while (stream.size() > history_) stream.pop_front();
  }
  appended_.notify_all();
  return seq;
}

JournalPage Journal::collectLocked(const JournalQuery& q) const {
  std::vector<const Entry*> found;
  for (const auto& [key, stream] : streams_) {
    if ((!q.kind.empty() && key.kind != q.kind) || (!q.device.empty() && key.device != q.device) ||
        (!q.metric.empty() && key.metric != q.metric)) {
      continue;
    }
    auto it = std::upper_bound(stream.begin(), stream.end(), q.after,
                               [](std::int64_t seq, const Entry& e) { return seq < e.seq; });
    for (; it != stream.end(); ++it) found.push_back(&*it);
  }
  std::sort(found.begin(), found.end(),
            [](const Entry* a, const Entry* b) { return a->seq < b->seq; });

  JournalPage page;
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

JournalPage Journal::Read(const JournalQuery& q) {
  const auto deadline = std::chrono::steady_clock::now() + q.wait;
  std::unique_lock lock(mu_);
  for (;;) {
    auto page = collectLocked(q);
    if (!page.entries.empty() || closed_ || std::chrono::steady_clock::now() >= deadline) {
      return page;
    }
    appended_.wait_until(lock, deadline);
  }
}

void Journal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  appended_.notify_all();
}

}  // namespace devcore

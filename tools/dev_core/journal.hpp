// The journal: what dev_core has seen (telemetry, states, events, logs, bus
// messages, device changes), as JSON entries with one increasing sequence
// number, for the page and for tests that follow a driver.
//
// Entries are kept per stream (kind, device, metric), each stream bounded to
// the history size, so a chatty metric cannot push another device's entries
// out. Reads filter by kind, device and metric and may wait for new entries;
// a waiting read is parked as a callback, not a thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driversdk/thread_annotations.hpp"
#include "parked.hpp"

namespace devcore {

struct StreamKey {
  std::string kind;    // "telemetry", "state", "event", "log", "message", "device"
  std::string device;  // the external device key; empty when none applies
  std::string metric;  // metric, capability, event type...; empty when none applies
  friend auto operator<=>(const StreamKey&, const StreamKey&) = default;
};

struct JournalQuery {
  // Empty members match every value.
  std::string kind;
  std::string device;
  std::string metric;
  std::int64_t after = 0;
  std::size_t limit = 200;
  // Keep the newest `limit` matching entries instead of the oldest.
  bool tail = false;
  std::chrono::milliseconds wait{0};
};

struct JournalPage {
  std::vector<std::shared_ptr<const std::string>> entries;  // JSON objects, ascending seq
  // The `after` of the next read that continues where this one ended.
  std::int64_t next_after = 0;
};

class Journal {
 public:
  // The first entry gets the sequence number `last_seq` + 1.
  Journal(std::size_t history_per_stream, std::int64_t last_seq);

  // Appends one entry; `render` gets its sequence number and returns the
  // entry's JSON object. Wakes waiting reads.
  std::int64_t Append(const StreamKey& key, const std::function<std::string(std::int64_t)>& render);

  using ReadDone = std::function<void(JournalPage)>;
  // Identifies a parked read; 0 for none.
  using WaiterId = ParkedReads<JournalQuery, JournalPage>::Id;

  // Matching entries with sequence numbers above `q.after`, handed to `done`
  // exactly once. When there are some, or the journal is closed, or
  // `q.wait` is zero, `done` runs before Read returns (and Read returns 0).
  // Otherwise the read is parked: the first matching entry completes it, on
  // the appending thread, and the caller ends the wait with Expire(id) once
  // `q.wait` has passed. `done` never runs under the journal's lock.
  WaiterId Read(const JournalQuery& q, ReadDone done);

  // Completes the parked read `id` with what it has; one already completed
  // is left alone.
  void Expire(WaiterId id);

  // Completes every parked read and makes later ones answer without waiting.
  void Close();

 private:
  struct Entry {
    std::int64_t seq;
    std::shared_ptr<const std::string> json;
  };
  using Parked = ParkedReads<JournalQuery, JournalPage>;

  JournalPage collectLocked(const JournalQuery& q) const DRIVERSDK_REQUIRES(mu_);
  // collectLocked as a callable for the parked reads.
  auto collect() const DRIVERSDK_REQUIRES(mu_) {
    // ParkedReads calls it only from the methods above, under mu_; the
    // analysis cannot follow a callable into the template.
    return [this](const JournalQuery& q)
               DRIVERSDK_NO_THREAD_SAFETY_ANALYSIS { return collectLocked(q); };
  }

  const std::size_t history_;
  driversdk::Mutex mu_;
  Parked parked_ DRIVERSDK_GUARDED_BY(mu_);
  std::map<StreamKey, std::deque<Entry>> streams_ DRIVERSDK_GUARDED_BY(mu_);
  std::int64_t last_seq_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  bool closed_ DRIVERSDK_GUARDED_BY(mu_) = false;
};

}  // namespace devcore

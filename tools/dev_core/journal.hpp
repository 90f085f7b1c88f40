// The journal: what dev_core has seen (telemetry, states, events, logs, bus
// messages, device changes), as JSON entries with one increasing sequence
// number, for the page and for tests that follow a driver.
//
// Entries are kept per stream (kind, device, metric), each stream bounded to
// the history size, so a chatty metric cannot push another device's entries
// out. Reads filter by kind, device and metric and may wait for new entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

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
  explicit Journal(std::size_t history_per_stream);

  // Appends one entry; `render` gets its sequence number and returns the
  // entry's JSON object. Wakes waiting reads.
  std::int64_t Append(const StreamKey& key, const std::function<std::string(std::int64_t)>& render);

  // Matching entries with sequence numbers above `q.after`; while there are
  // none, waits for up to `q.wait` (a closed journal answers at once).
  JournalPage Read(const JournalQuery& q);

  // Releases waiting reads and makes later ones answer without waiting.
  void Close();

 private:
  struct Entry {
    std::int64_t seq;
    std::shared_ptr<const std::string> json;
  };
  JournalPage collectLocked(const JournalQuery& q) const;

  const std::size_t history_;
  std::mutex mu_;
  std::condition_variable appended_;
  std::map<StreamKey, std::deque<Entry>> streams_;
  std::int64_t last_seq_ = 0;
  bool closed_ = false;
};

}  // namespace devcore

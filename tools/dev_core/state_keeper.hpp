// Keeps dev_core's state in its file (see state_file.hpp): reads it back at
// start, writes it again from a thread of its own whenever something changed
// (at most every 250 ms, however busy the house is), and once more on an
// orderly stop.
//
// Bus ids never go back, whatever moment a crash comes at: every write
// records a reserve (the newest id given out plus kIdReserve), the bus gives
// out ids only up to the reserve of the last write that reached the disk
// (a publish beyond it is refused until the next write, 250 ms at most), and
// a start continues above the reserve it reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core.hpp"
#include "driversdk/error.hpp"

namespace devcore {

inline constexpr std::int64_t kIdReserve = 1'000'000;
inline constexpr std::chrono::milliseconds kStateWritePeriod{250};

class StateKeeper {
 public:
  // Reads `path` into `core` (a missing file is a first start: the ids stay
  // where the core began them, from the clock), writes it once (so that a
  // path that cannot be written fails here, at start) and starts the writer.
  // Call before the servers take requests. A damaged or unreadable file is an
  // error whose message names it; `core` is then left as it was.
  static driversdk::Result<std::unique_ptr<StateKeeper>> Open(std::string path, DevCore& core);

  ~StateKeeper();  // Close(), its result dropped
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

  // What was read at start, for one line of output.
  const std::string& Summary() const { return summary_; }

  // Stops the writer and writes what changed since its last write. Call once
  // the servers have stopped; later calls do nothing.
  driversdk::Result<void> Close();

 private:
  StateKeeper(std::string path, DevCore& core);
  // Writes the state if it changed since the last write; raises the bus's
  // id ceiling once the file is on disk.
  driversdk::Result<void> writeIfChanged(bool always);
  void run(const std::stop_token& stop);

  const std::string path_;
  DevCore& core_;
  std::string summary_;

  // Touched by the writer thread, and by Open and Close while it is not running.
  std::uint64_t written_version_ = 0;
  std::int64_t written_last_id_ = 0;
  bool failing_ = false;  // the last write failed (its error was printed)

  std::mutex mu_;
  std::condition_variable_any wake_;
  bool closed_ = false;  // guarded by mu_
  std::jthread writer_;
};

}  // namespace devcore

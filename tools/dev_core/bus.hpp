// The driver-message bus: an in-memory, bounded history of messages between
// drivers, and long polls that wait on it. A waiting poll is parked as a
// callback (no thread waits): a publish that reaches it, its expiry or the
// bus's closing completes it.
//
// Routing: a message with a target reaches the driver id it names; one
// without a target reaches every driver id except its sender's. Driver ids
// are compared trimmed and without regard to letter case. Ids increase by one
// per message from just above the id the bus is made with, and never go back:
// drivers ask for the ids above the greatest they have seen, across restarts
// of the core too. A ceiling, when set, holds the ids below what is known to
// be recorded durably (see StateKeeper): a publish that would pass it is
// refused until it is raised. Times are the wall clock at publishing, in
// Unix milliseconds. The oldest messages are dropped beyond the history size.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "driversdk/driver_messages.hpp"
#include "driversdk/error.hpp"
#include "driversdk/thread_annotations.hpp"
#include "parked.hpp"

namespace devcore {

using driversdk::DriverMessage;

struct PollQuery {
  std::string driver_id;
  std::int64_t after_id = 0;
  std::size_t limit = 200;
  std::chrono::milliseconds wait{0};
};

struct Delivery {
  DriverMessage message;
  // The driver ids known to the bus (they have polled) that the message
  // reaches; a named target is always listed.
  std::vector<std::string> delivered_to;
};

struct BusStatus {
  std::int64_t last_id = 0;
  std::size_t held_polls = 0;
  std::vector<std::string> drivers;  // ids that have polled, first spelling kept
};

class MessageBus {
 public:
  using NowMs = std::function<std::int64_t()>;

  // The first message gets the id `last_id` + 1.
  MessageBus(std::size_t history, NowMs now_ms, std::int64_t last_id);

  // Stores the message (texts as given; `payload` must be one JSON text) and
  // wakes the polls it reaches. Fails, storing nothing, when its id would
  // pass the ceiling.
  driversdk::Result<Delivery> Publish(std::string source, std::string target, std::string type,
                                      std::string payload, std::string correlation);

  // Ids given out from now on are above `id` (and above every id given so far).
  void ContinueAbove(std::int64_t id);
  // Ids above `ceiling` are refused until a higher ceiling is set. The first
  // call sets the ceiling (there is none before); later ones only raise it.
  void RaiseIdCeiling(std::int64_t ceiling);

  using PollDone = std::function<void(std::vector<DriverMessage>)>;
  // Identifies a parked poll; 0 for none.
  using WaiterId = ParkedReads<PollQuery, std::vector<DriverMessage>>::Id;

  // The messages for `q.driver_id` with ids above `q.after_id`, oldest first,
  // at most `q.limit`, handed to `done` exactly once. When there are some,
  // or the bus is closed, or `q.wait` is zero, `done` runs before Poll
  // returns (and Poll returns 0). Otherwise the poll is parked: the first
  // message that reaches it completes it, on the publisher's thread, and
  // the caller ends the wait with Expire(id) once `q.wait` has passed.
  // `done` never runs under the bus's lock.
  WaiterId Poll(const PollQuery& q, PollDone done);

  // Completes the parked poll `id` with what it has (usually nothing); one
  // already completed is left alone.
  void Expire(WaiterId id);

  BusStatus Status() const;

  // Completes every parked poll and makes later polls answer without waiting.
  void Close();

 private:
  using Parked = ParkedReads<PollQuery, std::vector<DriverMessage>>;

  std::vector<DriverMessage> collectLocked(const PollQuery& q) const DRIVERSDK_REQUIRES(mu_);
  // collectLocked as a callable for the parked polls.
  auto collect() const DRIVERSDK_REQUIRES(mu_) {
    // ParkedReads calls it only from the methods above, under mu_; the
    // analysis cannot follow a callable into the template.
    return [this](const PollQuery& q)
               DRIVERSDK_NO_THREAD_SAFETY_ANALYSIS { return collectLocked(q); };
  }
  void rememberDriverLocked(const std::string& id) DRIVERSDK_REQUIRES(mu_);

  const std::size_t history_;
  const NowMs now_ms_;

  mutable driversdk::Mutex mu_;
  std::deque<DriverMessage> messages_ DRIVERSDK_GUARDED_BY(mu_);  // ascending ids
  std::int64_t last_id_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  std::int64_t id_ceiling_ DRIVERSDK_GUARDED_BY(mu_) = INT64_MAX;
  bool ceiling_set_ DRIVERSDK_GUARDED_BY(mu_) = false;
  Parked parked_ DRIVERSDK_GUARDED_BY(mu_);
  std::vector<std::string> drivers_ DRIVERSDK_GUARDED_BY(mu_);
  bool closed_ DRIVERSDK_GUARDED_BY(mu_) = false;
};

// Whether `m` reaches the driver id `driver` (both trimmed, letter case
// ignored).
bool Reaches(const DriverMessage& m, std::string_view driver);

}  // namespace devcore

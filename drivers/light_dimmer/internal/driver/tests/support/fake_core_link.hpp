// A CoreLink without a network: lookups answer with a record (or an error)
// the test sets, polls take scripted replies in order, announcements are
// recorded. Safe from any thread; a test waits for a condition on what it
// recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "driver/core_link.hpp"

namespace testkit {

struct Announcement {
  std::string type;
  std::string payload;
};

struct LinkState {
  std::vector<std::string> lookups;      // device ids, in order
  std::vector<std::int64_t> pollsAfter;  // each poll's after id, in order
  std::vector<Announcement> announcements;
  int callsInFlight = 0;  // calls entered and not yet returned
};

class FakeCoreLink final : public driver::CoreLink {
 public:
  using PollReply = driversdk::Result<std::vector<driversdk::DriverMessage>>;

  // The answer to every lookup (default: the record "{}").
  void SetRecord(driversdk::Result<std::string> record);
  // Poll replies, served in order; with none queued a poll waits up to
  // 20 ms for one and then returns no messages.
  void QueuePoll(PollReply reply);
  // While held, a poll stays open (up to 30 s) until ReleasePolls, as a
  // core's long poll does.
  void HoldPolls();
  void ReleasePolls();
  // The result of every announcement (default: success).
  void SetAnnounceResult(driversdk::Result<void> result);

  LinkState State() const;
  bool WaitFor(const std::function<bool(const LinkState&)>& cond,
               std::chrono::milliseconds timeout) const;

  using driver::CoreLink::LookUpDevice;
  driversdk::Result<void> LookUpDevice(std::string_view deviceID, std::string& record) override;
  PollReply PollBus(std::int64_t afterID) override;
  driversdk::Result<void> Announce(std::string_view type, std::string payload) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  LinkState state_;
  driversdk::Result<std::string> record_{"{}"};
  std::deque<PollReply> polls_;
  bool holding_ = false;
  driversdk::Result<void> announceResult_;
};

}  // namespace testkit

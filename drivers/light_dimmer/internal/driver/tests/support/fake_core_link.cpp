/*
 * Answers the driver's calls from scripted values and records them under one mutex. Each recorded
 * call notifies the condition variable that WaitFor blocks on, and the same variable wakes polls
 * when a reply is queued or the hold is released.
 */
#include "support/fake_core_link.hpp"

#include <utility>

namespace testkit {

void FakeCoreLink::SetRecord(driversdk::Result<std::string> record) {
  std::lock_guard lock(mu_);
  record_ = std::move(record);
}

void FakeCoreLink::QueuePoll(PollReply reply) {
  std::lock_guard lock(mu_);
  polls_.push_back(std::move(reply));
  cv_.notify_all();
}

void FakeCoreLink::HoldPolls() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeCoreLink::ReleasePolls() {
  std::lock_guard lock(mu_);
  holding_ = false;
  cv_.notify_all();
}

void FakeCoreLink::SetAnnounceResult(driversdk::Result<void> result) {
  std::lock_guard lock(mu_);
  announceResult_ = std::move(result);
}

LinkState FakeCoreLink::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The condition runs with mu_ held, so it must not call back into this object.
bool FakeCoreLink::WaitFor(const std::function<bool(const LinkState&)>& cond,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return cond(state_); });
}

driversdk::Result<void> FakeCoreLink::LookUpDevice(std::string_view deviceID, std::string& record) {
  std::lock_guard lock(mu_);
  // Recorded before the result is checked, so failed lookups count as well; on failure the
  // caller's record is left untouched.
  state_.lookups.emplace_back(deviceID);
  cv_.notify_all();
  if (!record_) return driversdk::Fail(record_.error());
  record = *record_;
  return {};
}

FakeCoreLink::PollReply FakeCoreLink::PollBus(std::int64_t afterID) {
  std::unique_lock lock(mu_);
  state_.pollsAfter.push_back(afterID);
  ++state_.callsInFlight;
  cv_.notify_all();
  if (holding_) {
    // A reply queued during a hold does not end it; it is handed over once the hold is released or
    // 30 s have passed.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !holding_; });
  } else {
    cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return !polls_.empty(); });
  }
  // Running out of replies is a success with no messages, not an error.
  PollReply reply = std::vector<driversdk::DriverMessage>{};
  if (!polls_.empty()) {
    reply = std::move(polls_.front());
    polls_.pop_front();
  }
  --state_.callsInFlight;
  cv_.notify_all();
  return reply;
}

driversdk::Result<void> FakeCoreLink::Announce(std::string_view type, std::string payload) {
  std::lock_guard lock(mu_);
  state_.announcements.push_back({std::string(type), std::move(payload)});
  cv_.notify_all();
  return announceResult_;
}

}  // namespace testkit

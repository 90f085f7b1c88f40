/*
 * Stands in for the publisher, clock and logger that driver code is given, and keeps what it was
 * told so that a test can look at it. Each publish or upsert call is turned into a Report and goes
 * through FakePublisher::record, which stores it, wakes WaitFor and runs the hook. FakeClock moves
 * by its readings and by Advance, not by real time. FakeLogger keeps its lines both as text and as
 * the values passed in.
 */
#include "testkit/fakes.hpp"

#include <sstream>
#include <variant>

namespace testkit {

void FakePublisher::SetHook(std::function<void(const Report&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// The report is kept even when `failing_` makes the call return an error, so tests also see
// attempts that failed.
driversdk::Result<void> FakePublisher::record(Report r) {
  r.thread = std::this_thread::get_id();
  std::function<void(const Report&)> hook;
  {
    std::lock_guard lock(mu_);
    r.seq = NextSequence();
    reports_.push_back(r);
    // Copied so that it can run after the lock is released; a hook may then call Reports or
    // SetHook itself without waiting for a lock its own thread holds.
    hook = hook_;
    cv_.notify_all();
  }
  if (hook) hook(r);
  if (failing_) return driversdk::Fail("publisher down");
  return {};
}

std::vector<Report> FakePublisher::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

std::vector<Report> FakePublisher::Variables() const {
  std::vector<Report> out;
  // Reports copies under the lock, so the filter works on a snapshot.
  for (const Report& r : Reports()) {
    if (r.kind == Report::Kind::Variable) out.push_back(r);
  }
  return out;
}

bool FakePublisher::WaitFor(const std::function<bool(const std::vector<Report>&)>& cond,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `cond` sees the stored vector itself with `mu_` held, so no report can be added until it
  // returns. It is checked at once, after wake-ups and a last time at the timeout.
  return cv_.wait_for(lock, timeout, [&] { return cond(reports_); });
}

driversdk::Result<void> FakePublisher::PublishEvent(const driversdk::Context&,
                                                    driversdk::DeviceEvent e) {
  return record(Report{.kind = Report::Kind::Event,
                       .deviceID = e.DeviceID,
                       .text = e.Payload,
                       .type = e.Type,
                       .severity = e.Severity,
                       .at = e.At});
}

driversdk::Result<void> FakePublisher::PublishState(const driversdk::Context&,
                                                    driversdk::StateUpdate s) {
  return record(
      Report{.kind = Report::Kind::State, .deviceID = s.DeviceID, .text = s.State, .at = s.At});
}

driversdk::Result<void> FakePublisher::PublishVariable(const driversdk::Context&,
                                                       driversdk::VariableUpdate v) {
  return record(Report{.kind = Report::Kind::Variable,
                       .deviceID = v.DeviceID,
                       .text = v.Value,
                       .key = v.Key,
                       .quality = v.Quality,
                       .source = v.Source,
                       .at = v.At});
}

driversdk::Result<void> FakePublisher::UpsertDevice(const driversdk::Context&,
                                                    driversdk::DeviceDescriptor d) {
  // Upserts keep just the device's ID and which call it was; the contents are dropped.
  return record(Report{.kind = Report::Kind::Upsert, .deviceID = d.DeviceID, .text = "device"});
}
driversdk::Result<void> FakePublisher::UpsertEndpoints(const driversdk::Context&,
                                                       std::string deviceID,
                                                       std::vector<driversdk::Endpoint>) {
  return record(
      Report{.kind = Report::Kind::Upsert, .deviceID = std::move(deviceID), .text = "endpoints"});
}
driversdk::Result<void> FakePublisher::UpsertVariables(const driversdk::Context&,
                                                       std::string deviceID,
                                                       std::vector<driversdk::Variable>) {
  return record(
      Report{.kind = Report::Kind::Upsert, .deviceID = std::move(deviceID), .text = "variables"});
}

driversdk::TimePoint FakeClock::Start() {
  return driversdk::TimePoint(std::chrono::seconds(1'700'000'000));
}

driversdk::TimePoint FakeClock::Now() {
  // fetch_add returns the count before this reading, so with a 1 s step and `readings_` at 0 three
  // calls give Start, Start + 1 s and Start + 2 s, plus whatever Advance has added. Concurrent
  // callers get different counts.
  const auto stepped = step_ * readings_.fetch_add(1);
  return Start() + std::chrono::duration_cast<driversdk::TimePoint::duration>(
                       stepped + std::chrono::nanoseconds(advancedNs_.load()));
}

void FakeClock::Advance(std::chrono::nanoseconds by) { advancedNs_ += by.count(); }

namespace {

// The fake keeps its own plain form so that it does not depend on the
// standard logger's formatting.
std::string plain(const driversdk::LogValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, driversdk::Error>) {
          return x.message();
        } else if constexpr (std::is_same_v<T, bool>) {
          // A stream would print 1 or 0 by default.
          return x ? "true" : "false";
        } else {
          std::ostringstream out;
          out << x;
          return out.str();
        }
      },
      v.data());
}

}  // namespace

std::vector<LogLine> FakeLogger::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void FakeLogger::record(std::string_view level, std::string_view msg,
                        const driversdk::LogValues& kv) {
  // Text and original values are put together before the lock is taken, so formatting does not
  // hold up other threads.
  LogLine line{std::string(level), std::string(msg), {}, kv};
  for (const auto& v : kv) line.kv.push_back(plain(v));
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

void FakeLogger::Debug(std::string_view msg, driversdk::LogValues kv) { record("DEBUG", msg, kv); }
void FakeLogger::Error(std::string_view msg, driversdk::LogValues kv) { record("ERROR", msg, kv); }
void FakeLogger::Info(std::string_view msg, driversdk::LogValues kv) { record("INFO", msg, kv); }
void FakeLogger::Warn(std::string_view msg, driversdk::LogValues kv) { record("WARN", msg, kv); }

}  // namespace testkit

// The one fake of each of a driver's dependencies (driversdk::Dependencies):
// a Publisher that records every report, a Clock that steps a fixed amount
// per reading and can be moved, and a Logger that keeps every line. All
// accept calls from any thread; reports carry a NextSequence number, as the
// loopback core's posts do, and a test can wait for a condition on them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/deps.hpp"
#include "testkit/sequence.hpp"

namespace testkit {

struct Report {
  // Upsert: one of UpsertDevice, UpsertEndpoints, UpsertVariables.
  enum class Kind { State, Event, Variable, Upsert };
  Kind kind = Kind::State;
  std::string deviceID{};
  std::string text{};      // State, Payload or Value; for an upsert "device",
                           // "endpoints" or "variables"
  std::string type{};      // event type
  std::string severity{};  // event severity
  std::string key{};       // variable key
  std::string quality{};   // variable quality
  std::string source{};    // variable source
  driversdk::TimePoint at{};
  std::thread::id thread{};
  std::int64_t seq = 0;
};

class FakePublisher final : public driversdk::Publisher {
 public:
  // When set, every call fails (after it is recorded).
  void SetFailing(bool failing) { failing_ = failing; }
  // Called on the reporting thread, after the report is recorded.
  void SetHook(std::function<void(const Report&)> hook);

  std::vector<Report> Reports() const;
  // Variable reports only: the reported values, in order.
  std::vector<Report> Variables() const;
  bool WaitFor(const std::function<bool(const std::vector<Report>&)>& cond,
               std::chrono::milliseconds timeout) const;

  driversdk::Result<void> PublishEvent(const driversdk::Context&,
                                       driversdk::DeviceEvent e) override;
  driversdk::Result<void> PublishState(const driversdk::Context&,
                                       driversdk::StateUpdate s) override;
  driversdk::Result<void> PublishVariable(const driversdk::Context&,
                                          driversdk::VariableUpdate v) override;
  driversdk::Result<void> UpsertDevice(const driversdk::Context&,
                                       driversdk::DeviceDescriptor) override;
  driversdk::Result<void> UpsertEndpoints(const driversdk::Context&, std::string,
                                          std::vector<driversdk::Endpoint>) override;
  driversdk::Result<void> UpsertVariables(const driversdk::Context&, std::string,
                                          std::vector<driversdk::Variable>) override;

 private:
  driversdk::Result<void> record(Report r);

  std::atomic<bool> failing_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Report> reports_;
  std::function<void(const Report&)> hook_;
};

// The first reading is Start(); each further one is `step` later (one second
// unless told; zero stands the clock still). Advance moves every later
// reading on, so that a test can make time pass without waiting.
class FakeClock final : public driversdk::Clock {
 public:
  explicit FakeClock(std::chrono::nanoseconds step = std::chrono::seconds(1)) : step_(step) {}
  static driversdk::TimePoint Start();
  driversdk::TimePoint Now() override;
  void Advance(std::chrono::nanoseconds by);

 private:
  const std::chrono::nanoseconds step_;
  std::atomic<std::int64_t> readings_{0};
  std::atomic<std::int64_t> advancedNs_{0};
};

struct LogLine {
  std::string level;  // "DEBUG", "INFO", "WARN", "ERROR"
  std::string msg;
  std::vector<std::string> kv;  // the values' plain text forms
  driversdk::LogValues values;  // the values as given (an Error stays one)
};

class FakeLogger final : public driversdk::Logger {
 public:
  std::vector<LogLine> Lines() const;

  void Debug(std::string_view msg, driversdk::LogValues kv = {}) override;
  void Error(std::string_view msg, driversdk::LogValues kv = {}) override;
  void Info(std::string_view msg, driversdk::LogValues kv = {}) override;
  void Warn(std::string_view msg, driversdk::LogValues kv = {}) override;

 private:
  void record(std::string_view level, std::string_view msg, const driversdk::LogValues& kv);

  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace testkit

// What the process knows about its light's link to the core, for the one
// status line a service manager shows: the outcome of the latest telemetry
// report, device lookup and bus poll, each with the moment it last changed,
// and the text made of them.
//
// The record is fed by two decorators that the process entry puts between the
// driver and what it is handed: an ObservedPublisher around the core
// publisher and an ObservedCoreLink around the HTTP link. They pass every call
// and every result through unchanged and only note the outcome. Notes and
// reads may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "driver/core_link.hpp"
#include "driversdk/publisher.hpp"
#include "driversdk/thread_annotations.hpp"

namespace cmd {

using WallClock = std::chrono::system_clock;

// What the latest call of one kind came to, and since when it has.
struct Outcome {
  bool ok = false;
  WallClock::time_point since{};
};

struct HealthFacts {
  std::optional<Outcome> telemetry;  // nothing until the first report
  std::optional<Outcome> lookups;
  std::optional<Outcome> polls;
};

class HealthRecord {
 public:
  void NoteTelemetry(bool ok, WallClock::time_point now = WallClock::now());
  void NoteLookup(bool ok, WallClock::time_point now = WallClock::now());
  void NotePoll(bool ok, WallClock::time_point now = WallClock::now());
  HealthFacts Facts() const;

 private:
  mutable driversdk::Mutex mu_;
  HealthFacts facts_ DRIVERSDK_GUARDED_BY(mu_);
};

// The status line, such as
//   "brightness 40 %; core: telemetry ok, lookups ok, bus ok"
//   "brightness 40 %; core unreachable since 12:01:03: telemetry ok, lookups failing, bus failing"
// The core counts as unreachable while lookups fail and the bus does not
// answer either (failing, or not answered yet), since the later of the two
// began; the time is local. A kind not tried yet is left out.
std::string StatusText(double brightness, const HealthFacts& facts);

class ObservedPublisher final : public driversdk::Publisher {
 public:
  ObservedPublisher(std::shared_ptr<driversdk::Publisher> inner,
                    std::shared_ptr<HealthRecord> record);

  // Only variable updates reach the core; their outcome is noted.
  driversdk::Result<void> PublishVariable(const driversdk::Context& ctx,
                                          driversdk::VariableUpdate v) override;
  driversdk::Result<void> PublishEvent(const driversdk::Context& ctx,
                                       driversdk::DeviceEvent e) override;
  driversdk::Result<void> PublishState(const driversdk::Context& ctx,
                                       driversdk::StateUpdate s) override;
  driversdk::Result<void> UpsertDevice(const driversdk::Context& ctx,
                                       driversdk::DeviceDescriptor d) override;
  driversdk::Result<void> UpsertEndpoints(const driversdk::Context& ctx, std::string deviceID,
                                          std::vector<driversdk::Endpoint> eps) override;
  driversdk::Result<void> UpsertVariables(const driversdk::Context& ctx, std::string deviceID,
                                          std::vector<driversdk::Variable> vars) override;

 private:
  const std::shared_ptr<driversdk::Publisher> inner_;
  const std::shared_ptr<HealthRecord> record_;
};

class ObservedCoreLink final : public driver::CoreLink {
 public:
  ObservedCoreLink(std::shared_ptr<driver::CoreLink> inner, std::shared_ptr<HealthRecord> record);

  using driver::CoreLink::LookUpDevice;
  driversdk::Result<void> LookUpDevice(std::string_view deviceID, std::string& record) override;
  driversdk::Result<std::vector<driversdk::DriverMessage>> PollBus(std::int64_t afterID) override;
  driversdk::Result<void> Announce(std::string_view type, std::string payload) override;

 private:
  const std::shared_ptr<driver::CoreLink> inner_;
  const std::shared_ptr<HealthRecord> record_;
};

}  // namespace cmd

// An in-process stand-in for the controller's core: a gRPC CoreService that
// records PublishTelemetry requests, and a loopback HTTP server for the
// device lookup and the driver-message bus. Both listen on 127.0.0.1 on a
// port of the system's choosing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/v1/core.pb.h"

namespace testsupport {

// One poll of the bus, as its query arrived.
struct BusPoll {
  std::string driverID;
  std::string afterID;
  std::string waitMs;
};

// Everything the stand-in has seen so far.
struct CoreRecord {
  std::vector<core::v1::PublishTelemetryRequest> telemetry;
  std::vector<std::string> lookupIDs;  // the id of every device lookup
  std::vector<BusPoll> polls;
  std::vector<std::string> posts;  // bodies posted to the bus
  int heldPolls = 0;               // polls held open right now
};

class StandInCore {
 public:
  StandInCore();
  ~StandInCore();
  StandInCore(const StandInCore&) = delete;
  StandInCore& operator=(const StandInCore&) = delete;

  std::string GRPCAddr() const;  // host:port
  std::string HTTPAddr() const;  // http://host:port

  // When set, every PublishTelemetry call is answered with UNAVAILABLE
  // (after being recorded).
  void FailTelemetry(bool fail);

  // The brightness that the device record holds under meta_json.controls;
  // none: the record carries no controls.
  void SetDesiredBrightness(std::optional<double> brightness);

  // While holding, polls stay open until ReleasePolls or the stand-in ends,
  // whatever wait they ask for. Otherwise a poll with nothing to deliver
  // answers after a short while, so an idle driver does not spin.
  void HoldPolls();
  void ReleasePolls();

  CoreRecord Snapshot() const;
  // Waits until `done` holds for the record; false when `timeout` passed.
  bool WaitUntil(const std::function<bool(const CoreRecord&)>& done,
                 std::chrono::milliseconds timeout) const;

 private:
  class Service;
  struct Http;

  void record(const std::function<void(CoreRecord&)>& change);
  std::string deviceBody(const std::string& id) const;
  std::string poll(const BusPoll& query);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  CoreRecord record_;
  bool failTelemetry_ = false;
  std::optional<double> desired_;
  bool holding_ = false;
  bool stopping_ = false;

  std::unique_ptr<Service> service_;
  std::unique_ptr<Http> http_;
  std::string grpcAddr_;
  std::string httpAddr_;
};

}  // namespace testsupport

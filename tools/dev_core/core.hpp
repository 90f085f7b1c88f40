// DevCore: the state of the stand-in core (bus, devices, journal) and the
// operations its two interfaces share, each of which also leaves an entry in
// the journal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus.hpp"
#include "devices.hpp"
#include "faults.hpp"
#include "journal.hpp"
#include "wire.hpp"

namespace devcore {

// The wall clock in Unix milliseconds.
std::int64_t NowUnixMs();

class DevCore {
 public:
  explicit DevCore(std::size_t history);

  Delivery PublishMessage(PublishRequest req);

  DeviceRecord SetDesiredBrightness(const std::string& id, std::optional<double> brightness);
  // Journals a change of a device record ("desired", "declared", "endpoint",
  // "created").
  void RecordDeviceChange(const DeviceRecord& d, std::string_view change);

  MessageBus& bus() { return bus_; }
  Journal& journal() { return journal_; }
  DeviceRegistry& devices() { return devices_; }
  FaultSwitch& faults() { return faults_; }

  // Completes every parked long poll; later polls and requests answer at
  // once.
  void Close();

 private:
  MessageBus bus_;
  Journal journal_;
  DeviceRegistry devices_;
  FaultSwitch faults_;
};

}  // namespace devcore

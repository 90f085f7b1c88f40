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

// Where ids start when nothing recorded says more: the wall clock in Unix
// milliseconds times 1000, so that a core started again without its state
// still gives out ids above the ones it gave before (as long as the clock did
// not go back and it gave out fewer than 1000 ids a millisecond on average).
// About 1.8e15 in 2026: far within int64, and below 2^53, so a JSON reader
// that holds numbers as doubles still reads it exactly.
std::int64_t ClockIdBase();

class DevCore {
 public:
  // Bus ids and journal sequence numbers start above ClockIdBase().
  explicit DevCore(std::size_t history);

  // Fails (storing nothing) when the bus refuses the message's id.
  driversdk::Result<Delivery> PublishMessage(PublishRequest req);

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

// The device records of dev_core: what users want (the desired brightness)
// and what drivers reported (the last telemetry sample per metric).
//
// A device is known once a driver has reported or declared it, or a user has
// set its brightness; its id is the external device key that the driver
// reports under (by default the driver's device id).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driversdk/thread_annotations.hpp"

namespace devcore {

struct ReportedValue {
  double value_num = 0;
  std::string value_json;
  std::map<std::string, std::string> tags;
  std::int64_t ts_unix_ms = 0;  // as the driver stamped it
  std::string driver_id;
  std::string endpoint;  // external endpoint key
};

struct DeviceDeclaration {
  std::string driver_id;
  std::string display_name;
  std::string device_type;
  std::string room_id_hint;
  std::map<std::string, std::string> meta;
};

struct DeviceRecord {
  std::string id;
  DeviceDeclaration declared;
  std::vector<std::string> endpoints;  // external endpoint keys, in order of declaration
  std::optional<double> desired_brightness;
  std::map<std::string, ReportedValue> reported;  // by metric
  std::int64_t created_unix_ms = 0;
  std::int64_t updated_unix_ms = 0;
};

class DeviceRegistry {
 public:
  std::optional<DeviceRecord> Find(const std::string& id) const;
  std::vector<DeviceRecord> List() const;  // ascending ids

  // Each creates the device when it is new and returns the record after the
  // change. `now_ms` is the time of the change.
  DeviceRecord SetDesiredBrightness(const std::string& id, std::optional<double> brightness,
                                    std::int64_t now_ms);
  struct Reported {
    DeviceRecord record;
    bool created = false;  // the report made the device known
  };
  Reported Report(const std::string& id, const std::string& metric, ReportedValue value,
                  std::int64_t now_ms);
  DeviceRecord Declare(const std::string& id, DeviceDeclaration declaration, std::int64_t now_ms);
  DeviceRecord AddEndpoint(const std::string& id, const std::string& endpoint_key,
                           const std::string& driver_id, std::int64_t now_ms);

  // Replaces every record with `records` (a state read back at start).
  void Restore(std::vector<DeviceRecord> records);
  // Grows with every change of a record: a writer compares it to tell
  // whether there is anything new to write.
  std::uint64_t Version() const;

 private:
  DeviceRecord& touchLocked(const std::string& id, std::int64_t now_ms, bool* created = nullptr)
      DRIVERSDK_REQUIRES(mu_);

  mutable driversdk::Mutex mu_;
  std::map<std::string, DeviceRecord> devices_ DRIVERSDK_GUARDED_BY(mu_);
  std::uint64_t version_ DRIVERSDK_GUARDED_BY(mu_) = 0;
};

}  // namespace devcore

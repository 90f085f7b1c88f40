/*
 * Keeps device records in a map under one mutex and hands out copies, so callers can render or
 * journal a record without holding the lock. The single-record changes lock, pass through
 * touchLocked, which creates the record if needed and stamps it, and then set their own field.
 * Each change and each restore also raises the version counter.
 */
#include "devices.hpp"

#include <algorithm>

namespace devcore {

std::optional<DeviceRecord> DeviceRegistry::Find(const std::string& id) const {
  const driversdk::MutexLock lock(mu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<DeviceRecord> DeviceRegistry::List() const {
  const driversdk::MutexLock lock(mu_);
  std::vector<DeviceRecord> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

// The returned reference points into the map and may be used only while the caller holds mu_. The
// version rises even if the caller then stores the value that was already there.
DeviceRecord& DeviceRegistry::touchLocked(const std::string& id, std::int64_t now_ms,
                                          bool* created_out) {
  ++version_;
  // try_emplace leaves an existing record as it is, so created_unix_ms is set once and only
  // updated_unix_ms moves afterwards.
  auto [it, created] = devices_.try_emplace(id);
  if (created_out) *created_out = created;
  DeviceRecord& d = it->second;
  if (created) {
    d.id = id;
    d.created_unix_ms = now_ms;
  }
  d.updated_unix_ms = now_ms;
  return d;
}

DeviceRecord DeviceRegistry::SetDesiredBrightness(const std::string& id,
                                                  std::optional<double> brightness,
                                                  std::int64_t now_ms) {
  const driversdk::MutexLock lock(mu_);
  DeviceRecord& d = touchLocked(id, now_ms);
  d.desired_brightness = brightness;
  return d;
}

DeviceRegistry::Reported DeviceRegistry::Report(const std::string& id, const std::string& metric,
                                                ReportedValue value, std::int64_t now_ms) {
  const driversdk::MutexLock lock(mu_);
  bool created = false;
  DeviceRecord& d = touchLocked(id, now_ms, &created);
  d.reported[metric] = std::move(value);
  return {d, created};
}

DeviceRecord DeviceRegistry::Declare(const std::string& id, DeviceDeclaration declaration,
                                     std::int64_t now_ms) {
  const driversdk::MutexLock lock(mu_);
  DeviceRecord& d = touchLocked(id, now_ms);
  // Replaces the earlier declaration whole: a field left empty this time ends up empty in the
  // record.
  d.declared = std::move(declaration);
  return d;
}

DeviceRecord DeviceRegistry::AddEndpoint(const std::string& id, const std::string& endpoint_key,
                                         const std::string& driver_id, std::int64_t now_ms) {
  const driversdk::MutexLock lock(mu_);
  DeviceRecord& d = touchLocked(id, now_ms);
  // Fills the driver only while none is known, so a second driver adding an endpoint does not take
  // the device over.
  if (d.declared.driver_id.empty()) d.declared.driver_id = driver_id;
  // Repeated declarations of an endpoint keep its first position and add no duplicate.
  if (std::find(d.endpoints.begin(), d.endpoints.end(), endpoint_key) == d.endpoints.end()) {
    d.endpoints.push_back(endpoint_key);
  }
  return d;
}

void DeviceRegistry::Restore(std::vector<DeviceRecord> records) {
  const driversdk::MutexLock lock(mu_);
  ++version_;
  devices_.clear();
  for (DeviceRecord& d : records) {
    // The key is copied out first, because d, which holds it, is moved in the same call. If two
    // records share an id, the later one wins.
    std::string id = d.id;
    devices_.insert_or_assign(std::move(id), std::move(d));
  }
}

std::uint64_t DeviceRegistry::Version() const {
  const driversdk::MutexLock lock(mu_);
  return version_;
}

}  // namespace devcore

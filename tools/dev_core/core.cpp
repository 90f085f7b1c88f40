/*
 * Applies an operation to the bus or the device registry first and journals the outcome
 * afterwards, so an entry describes a change that was already made. Entries are rendered inside a
 * callback, because the sequence number written into them arrives as the callback's argument. The
 * current time is read here and passed to the registry, which reads no clock itself.
 */
#include "core.hpp"

#include <chrono>

namespace devcore {

std::int64_t NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t ClockIdBase() { return NowUnixMs() * 1000; }

DevCore::DevCore(std::size_t history)
    : bus_(history, NowUnixMs, ClockIdBase()), journal_(history, ClockIdBase()) {}

driversdk::Result<Delivery> DevCore::PublishMessage(PublishRequest req) {
  auto published =
      bus_.Publish(std::move(req.source_driver_id), std::move(req.target_driver_id),
                   std::move(req.type), std::move(req.payload), std::move(req.correlation_id));
  // A refused message leaves before the journal is reached, so it gets no entry.
  if (!published) return published;
  const Delivery& d = *published;
  journal_.Append({"message", "", ""}, [&](std::int64_t seq) {
    std::string message;
    AppendMessage(message, d.message);
    std::string out;
    JsonObject e(out);
    e.Int("seq", seq)
        .Str("kind", "message")
        .Int("received_unix_ms", d.message.TSUnixMs)
        .Raw("message", message)
        .StrList("delivered_to", d.delivered_to);
    e.Close();
    return out;
  });
  return published;
}

DeviceRecord DevCore::SetDesiredBrightness(const std::string& id,
                                           std::optional<double> brightness) {
  DeviceRecord d = devices_.SetDesiredBrightness(id, brightness, NowUnixMs());
  RecordDeviceChange(d, "desired");
  return d;
}

void DevCore::RecordDeviceChange(const DeviceRecord& d, std::string_view change) {
  journal_.Append({"device", d.id, ""}, [&](std::int64_t seq) {
    std::string record;
    AppendDevice(record, d);
    std::string out;
    JsonObject e(out);
    // The entry takes its time from the record's updated_unix_ms, not from a second clock reading,
    // so entry and record agree to the millisecond.
    e.Int("seq", seq)
        .Str("kind", "device")
        .Int("received_unix_ms", d.updated_unix_ms)
        .Str("device", d.id)
        .Str("change", change)
        .Raw("record", record);
    e.Close();
    return out;
  });
}

void DevCore::Close() {
  faults_.Close();
  bus_.Close();
  journal_.Close();
}

}  // namespace devcore

// The JSON shapes of dev_core's HTTP interface: decoding of request bodies
// and writing of replies and journal entries. Everything written follows the
// system's JSON rules (no insignificant white space, shortest numbers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus.hpp"
#include "devices.hpp"
#include "driversdk/error.hpp"
#include "journal.hpp"

namespace devcore {

// Writes one JSON object member by member into `out`.
class JsonObject {
 public:
  explicit JsonObject(std::string& out);
  JsonObject& Str(std::string_view name, std::string_view value);
  JsonObject& Int(std::string_view name, std::int64_t value);
  // A number that JSON cannot hold (NaN, infinities) is written as null.
  JsonObject& Num(std::string_view name, double value);
  JsonObject& Bool(std::string_view name, bool value);
  JsonObject& Null(std::string_view name);
  // `json` must be one JSON text without insignificant white space.
  JsonObject& Raw(std::string_view name, std::string_view json);
  // A text that holds JSON is embedded as that value; any other text is
  // written as a JSON string, an empty one as null.
  JsonObject& JsonOrText(std::string_view name, std::string_view text);
  JsonObject& StrMap(std::string_view name, const std::map<std::string, std::string>& map);
  JsonObject& StrList(std::string_view name, std::span<const std::string> list);
  void Close();

 private:
  void key(std::string_view name);
  std::string& out_;
  bool first_ = true;
};

// ---- Driver-message bus -----------------------------------------------------

struct PublishRequest {
  std::string source_driver_id;
  std::string target_driver_id;
  std::string type;
  std::string payload;  // one JSON text, compact; "{}" when the request had none
  std::string correlation_id;
};

// The body of a publish. Texts are trimmed; source and type are required.
[[nodiscard]] driversdk::Result<PublishRequest> DecodePublishRequest(std::string_view body);

void AppendMessage(std::string& out, const DriverMessage& m);
std::string RenderPublishResponse(const Delivery& d);
std::string RenderPollResponse(std::string_view driver_id, std::span<const DriverMessage> messages);
std::string RenderBusStatus(const BusStatus& s);

// ---- Devices ------------------------------------------------------------

// The body of a brightness change: {"brightness": N} with N from 0 to 100,
// or null to clear the desired value.
[[nodiscard]] driversdk::Result<std::optional<double>> DecodeBrightnessBody(std::string_view body);

void AppendDevice(std::string& out, const DeviceRecord& d);
std::string RenderDevice(const DeviceRecord& d);
std::string RenderDeviceList(std::span<const DeviceRecord> devices);

// ---- Journal --------------------------------------------------------------

std::string RenderJournalPage(const JournalPage& page);

}  // namespace devcore

// The client of the core's driver-message bus ("/v1/driver-messages"):
// Publish posts one message, Poll long-polls for the messages of a driver id.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driversdk/context.hpp"
#include "driversdk/error.hpp"
#include "driversdk/http_client.hpp"
#include "driversdk/json.hpp"

namespace driversdk {

struct DriverMessage {
  std::int64_t ID = 0;
  std::string SourceDriver;
  std::string TargetDriver;
  std::string Type;
  std::string Payload;  // raw JSON, byte for byte; empty when absent
  std::string Correlation;
  std::int64_t TSUnixMs = 0;
};

struct PublishDriverMessageResponse {
  std::vector<std::string> DeliveredTo;
  std::vector<DriverMessage> Messages;
};

struct PollDriverMessagesResponse {
  std::string DriverID;
  std::vector<DriverMessage> Messages;
};

// What Publish sends as payload_json: nothing ("{}"), bytes or raw JSON
// (unchanged), a text that itself holds JSON (not quoted), or a value that
// the JSON writer writes.
using Bytes = std::vector<unsigned char>;
using MessagePayload =
    std::variant<std::monostate, Bytes, json::RawJSON, std::string, json::Value>;

struct DriverMessageClient {
  std::string BaseURL;
  // Absent: the process-wide shared HTTP client (no overall limit).
  std::shared_ptr<const HttpClient> HTTPClient;
};

inline constexpr std::string_view kDriverMessagesPath = "/v1/driver-messages";

// BaseURL = trimmed baseURL without trailing "/"; an HTTP client of its own
// with an overall limit of 10 s per request. Never fails.
std::shared_ptr<DriverMessageClient> NewDriverMessageClient(std::string_view baseURL);
// The same for CORE_HTTP_ADDR, else CONTROLLER_CORE_HTTP_ADDR (trimmed),
// else http://127.0.0.1:8090. The environment is read once, here.
std::shared_ptr<DriverMessageClient> NewDriverMessageClientFromEnv();

// Both operations take the client by pointer: an absent client fails with
// "driver message client is nil".
[[nodiscard]] Result<PublishDriverMessageResponse> Publish(
    const DriverMessageClient* client, const Context& ctx, std::string_view sourceDriverID,
    std::string_view targetDriverID, std::string_view msgType, const MessagePayload& payload,
    std::string_view correlationID);

[[nodiscard]] Result<PollDriverMessagesResponse> Poll(const DriverMessageClient* client,
                                                      const Context& ctx,
                                                      std::string_view driverID,
                                                      std::int64_t afterID,
                                                      std::chrono::nanoseconds wait, int limit);

// Decodes the body of a successful poll reply, {"driver_id":...,"messages":
// [...]}, exactly as Poll does: one JSON text (null gives an empty reply),
// members matched as record fields, each message's payload_json kept raw.
[[nodiscard]] Result<PollDriverMessagesResponse> DecodePollReply(std::string_view body);

}  // namespace driversdk

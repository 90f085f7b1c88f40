// The harnesses' one client of dev_core's HTTP API: the device records, the
// driver-message bus and the /dev/ endpoints (the journal feed, the bus's
// held polls, the devices' reported values, the fault switch). It speaks
// through the SDK's HTTP client, so an https core is trusted as the drivers
// trust it (SSL_CERT_FILE names a run's own CA).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/error.hpp"
#include "driversdk/http_client.hpp"
#include "driversdk/json.hpp"

namespace coreadmin {

// A member of a JSON object by name; null when there is none.
const driversdk::json::Node* Member(const driversdk::json::Node& object, std::string_view name);

struct Reply {
  long status = 0;
  std::string body{};
};

// One entry of the core's journal: a telemetry sample.
struct FeedEntry {
  std::int64_t seq = 0;
  std::string device{};
  double value = 0;
  std::string source{};  // the "source" tag: DRIVER or USER
  std::int64_t receivedUnixMs = 0;
};

// What to read of the journal: with `brightnessOnly`, the brightness
// telemetry of `device` (every device when it is empty); otherwise every
// kind. `tail` gives the newest `limit` entries, `wait` holds the reply while
// there is nothing after `after`.
struct FeedQuery {
  bool brightnessOnly = true;
  std::string device{};
  std::int64_t after = 0;
  int limit = 1000;
  bool tail = false;
  std::chrono::milliseconds wait{0};
};

// The entries of one reply and where the next read continues from. Entries
// without seq, value_num or received_unix_ms are left out.
struct FeedPage {
  std::vector<FeedEntry> entries;
  std::int64_t nextAfter = 0;
};

class CoreAdmin {
 public:
  static constexpr std::chrono::milliseconds kTimeout{15000};

  // `httpBase` is "http://host:port" or "https://host:port".
  explicit CoreAdmin(std::string httpBase);

  const std::string& Base() const { return base_; }

  // One request to base + `path`, with any status back; a body goes as
  // application/json. Fails only when no whole reply arrived in `timeout`.
  driversdk::Result<Reply> Request(std::string_view method, std::string_view path,
                                   std::string_view body = {},
                                   std::chrono::milliseconds timeout = kTimeout) const;

  // The calls below fail on any status but 200, naming it.
  // PUT /v1/devices: `brightness` is the JSON value, "42" or "null".
  driversdk::Result<void> SetDesired(std::string_view device, std::string_view brightness) const;
  // POST /v1/driver-messages with the message as JSON.
  driversdk::Result<void> PostMessage(std::string_view message) const;
  // PUT /dev/faults: mode ok, slow, garbage or 5xx.
  driversdk::Result<void> SetHttpFault(std::string_view mode, std::chrono::milliseconds slow) const;
  // GET /dev/bus: how many bus polls the core holds open.
  driversdk::Result<long> HeldPolls() const;
  // GET /dev/devices: each device's id and its last reported brightness.
  struct Reported {
    std::string id;
    double brightness = 0;
  };
  driversdk::Result<std::vector<Reported>> ReportedBrightness() const;
  // GET /dev/feed; the reply may take the wait and the usual timeout.
  driversdk::Result<FeedPage> Feed(const FeedQuery& q) const;

 private:
  driversdk::Result<std::string> expectOk(std::string_view method, std::string_view path,
                                          std::string_view body = {},
                                          std::chrono::milliseconds timeout = kTimeout) const;

  std::string base_;
  driversdk::HttpClient http_;
};

}  // namespace coreadmin

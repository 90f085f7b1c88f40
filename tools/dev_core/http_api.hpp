// The HTTP interface of dev_core, as the handler of its HTTP server:
//
//   GET  /                     the page
//   GET  /v1/devices?id=ID     a device record (404 for an unknown id)
//   PUT  /v1/devices?id=ID     set the desired brightness: {"brightness":N|null}
//   POST /v1/driver-messages   publish a message on the bus
//   GET  /v1/driver-messages   long-poll the bus (driver_id, after_id, limit, wait_ms)
//   GET  /dev/devices          every device record
//   GET  /dev/feed             long-poll the journal (kind, device, metric, after,
//                              limit, tail, wait_ms)
//   GET  /dev/bus              the bus's last id, held polls and known drivers
//   GET  /dev/faults           the fault switch of the driver-facing routes
//   PUT  /dev/faults           set it: {"http":"ok|slow|garbage|5xx","slow_ms":N}
//
// Bad requests get 400 with a text body that says what is wrong, unknown
// paths 404, other methods on a known path 405. Long polls and the slow
// fault park their request on the server rather than hold a thread.
#pragma once

#include <chrono>

#include "core.hpp"
#include "http_server.hpp"

namespace devcore {

// The longest a poll of the bus or the journal is held.
inline constexpr std::chrono::milliseconds kMaxWait{30'000};
// Threads of the HTTP server. Held polls take none, so a few serve every
// connection.
inline constexpr int kHttpThreads = 2;

// The handler of every route. `core` must outlive the server.
http::Handler MakeHttpApi(DevCore& core);

}  // namespace devcore

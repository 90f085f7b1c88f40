// The desired-control loop: every 250 ms the device's record is looked up at
// the core and a desired brightness that differs enough is adopted.
#include <chrono>
#include <cmath>

#include "driver/coerce.hpp"
#include "driver/core_address.hpp"
#include "driver/device_record.hpp"
#include "driver/driver.hpp"
#include "driversdk/http_client.hpp"
#include "driversdk/json_stream.hpp"
#include "driversdk/text.hpp"

namespace driver {

using driversdk::Context;
using driversdk::Result;

namespace {

constexpr std::chrono::milliseconds kTickPeriod{250};
constexpr std::chrono::milliseconds kLookupDeadline{750};
constexpr double kChangeThreshold = 0.5;

}  // namespace

void LightDimmerDriver::controlLoop() {
  const WaitGroupDone done(wg);
  // The first pass comes one period after the start, not at once.
  Ticker ticker(kTickPeriod, Ticker::Clock::now());
  // When the stop and a tick are due together, the stop is served first.
  while (!stopCh.WaitUntil(ticker.NextDue())) {
    ticker.Take(Ticker::Clock::now());
    // Failures are dropped; the next tick simply tries again.
    (void)applyDesiredControl();
  }
}

Result<void> LightDimmerDriver::applyDesiredControl() {
  // Nothing is cached: the address may change between passes.
  const std::string base = CoreHTTPBaseURL();
  // One deadline bounds the whole exchange, reading the reply included.
  const Context ctx = Context::WithTimeout(Context::Background(), kLookupDeadline);

  driversdk::HttpRequest req;
  req.method = "GET";
  req.url = base + "/v1/devices?id=" + driversdk::QueryEscape(deviceID);
  // The record is decoded as one JSON value: the reading ends as soon as that
  // value is complete, whatever the reply says is still to come (its
  // connection is then closed, not reused).
  driversdk::json::FirstValueScanner scanner;
  auto resp = driversdk::HttpClient::Shared().Do(
      ctx, req, [&scanner](const driversdk::HttpResponse& so_far) {
        return so_far.status_code >= 200 && so_far.status_code <= 299 &&
               scanner.Complete(so_far.body);
      });
  if (!resp) return driversdk::Fail(resp.error());

  if (resp->status_code < 200 || resp->status_code > 299) {
    return driversdk::Fail("core http get device: status " + resp->status);
  }

  auto desired = DesiredBrightness(resp->body);
  if (!desired) {
    // A body cut off by the deadline or the connection fails to decode; the
    // reason is the read error, not the truncated JSON.
    if (resp->body_error) return driversdk::Fail(*resp->body_error);
    return driversdk::Fail(desired.error());
  }
  if (!desired->has_value()) return {};

  const double v = clamp01To100(**desired);
  if (std::abs(currentBrightness() - v) < kChangeThreshold) return {};

  // Read and write are two critical sections: a value the message loop
  // stores in between is overwritten; the last writer wins.
  storeBrightness(v);
  return publishBrightness(Context::Background(), v, std::string(kSourceUser));
}

}  // namespace driver

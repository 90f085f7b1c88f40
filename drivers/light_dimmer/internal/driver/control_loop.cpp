// The desired-control loop: every 250 ms the device's record is looked up at
// the core and a desired brightness that differs enough is adopted.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "driver/coerce.hpp"
#include "driver/deadlines.hpp"
#include "driver/device_record.hpp"
#include "driver/driver.hpp"

namespace driver {

using driversdk::Context;
using driversdk::Result;

namespace {

constexpr double kChangeThreshold = 0.5;

// What the passes of one thread work in, kept from one pass to the next so
// that a pass that finds the record as before allocates nothing: the
// record's text and the decoder's storage. Nothing of a pass's outcome
// stays: each pass reads its record afresh.
struct PassScratch {
  std::string record;
  DeviceRecordDecoder decoder;
};

PassScratch& ThisThreadsPasses() {
  // On the heap: every thread has room for its thread-local objects, only
  // the ones that make passes fill this one.
  thread_local std::unique_ptr<PassScratch> scratch;
  if (!scratch) scratch = std::make_unique<PassScratch>();
  return *scratch;
}

}  // namespace

void LightDimmerDriver::controlLoop() {
  const driversdk::WaitGroupDone done(wg);
  // The first pass comes one period after the start, not at once.
  driversdk::Ticker ticker(kControlPeriod, driversdk::Ticker::Clock::now());
  BeatControl();
  // When the stop and a tick are due together, the stop is served first.
  while (!stopCh.WaitUntil(ticker.NextDue())) {
    ticker.Take(driversdk::Ticker::Clock::now());
    // Failures are dropped; the next tick simply tries again.
    (void)applyDesiredControl();
    BeatControl();
  }
}

Result<void> LightDimmerDriver::applyDesiredControl() {
  if (!link_) return driversdk::Fail("no core link");
  PassScratch& scratch = ThisThreadsPasses();
  if (auto found = link_->LookUpDevice(deviceID, scratch.record); !found) {
    return driversdk::Fail(found.error());
  }

  auto desired = scratch.decoder.DesiredBrightness(scratch.record);
  if (!desired) return driversdk::Fail(desired.error());
  if (!desired->has_value()) return {};

  const double v = clamp01To100(**desired);
  if (std::abs(currentBrightness() - v) < kChangeThreshold) return {};

  // Read and write are two critical sections: a value the message loop
  // stores in between is overwritten; the last writer wins.
  StoreBrightness(v);
  return publishBrightness(Context::Background(), v, std::string(kSourceUser));
}

}  // namespace driver

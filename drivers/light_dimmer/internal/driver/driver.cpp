/*
 * Sets the dimmer's starting brightness, launches its two loop threads and brings them to an end.
 * Init has to run before Start, because Start's first report already goes through the dependencies
 * Init stores. The brightness is shared between threads, so it is read and written here only
 * through two accessors that release mu before returning, and no report is made under the lock.
 * Stop waits for the loops through the wait group, while the threads themselves are joined in the
 * destructor.
 */
#include "driver/driver.hpp"

#include <system_error>
#include <utility>

#include "driver/coerce.hpp"
#include "driver/version.hpp"

namespace driver {

using driversdk::Context;
using driversdk::Result;

namespace {
constexpr double kDefaultInitialBrightness = 100;
}  // namespace

LightDimmerDriver::LightDimmerDriver(std::string id, std::shared_ptr<CoreLink> coreLink)
    : deviceID(std::move(id)), link_(std::move(coreLink)) {}

LightDimmerDriver::~LightDimmerDriver() {
  // Shares stopOnce with Stop, so the signal is closed once whichever runs first. The joins must
  // finish before members go away: the loops use them, and destroying a joinable std::thread
  // terminates the process.
  std::call_once(stopOnce, [this] { stopCh.Close(); });
  if (messageThread_.joinable()) messageThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
}

std::unique_ptr<LightDimmerDriver> NewLightDimmerDriver(std::string deviceID,
                                                        std::shared_ptr<CoreLink> link) {
  return std::make_unique<LightDimmerDriver>(std::move(deviceID), std::move(link));
}

std::string LightDimmerDriver::ID() const { return std::string(kBusDriverID); }

std::string LightDimmerDriver::Version() const { return std::string(kDriverVersion); }

Result<void> LightDimmerDriver::Init(const Context& /*ctx*/, driversdk::Dependencies d,
                                     const driversdk::JSONConfig& raw) {
  deps = std::move(d);
  // An empty or malformed configuration falls back to the defaults.
  (void)DecodeConfig(raw, cfg);
  // Only a missing value gets the default: a configured 0 stays 0.
  StoreBrightness(clamp01To100(cfg.InitialBrightness.value_or(kDefaultInitialBrightness)));
  return {};
}

Result<void> LightDimmerDriver::Start(const Context& ctx) {
  // A DRIVER value is reported but never announced.
  if (auto r = publishBrightness(ctx, currentBrightness(), std::string(kSourceDriver)); !r) {
    return r;
  }

  try {
    // Counted before the thread exists, so that a Stop right after Start cannot find the count at
    // zero. If the thread cannot be created, no loop will sign off, so the catch does it;
    // otherwise Stop would wait forever.
    wg.Add(1);
    messageThread_ = std::thread([this] { messageLoop(); });
  } catch (const std::system_error& e) {
    wg.Done();
    return driversdk::Fail(std::string("start driver-message loop: ") + e.what());
  }
  try {
    wg.Add(1);
    controlThread_ = std::thread([this] { controlLoop(); });
  } catch (const std::system_error& e) {
    wg.Done();
    // The message loop is already running here and goes on until Stop or the destructor ends it.
    return driversdk::Fail(std::string("start desired-control loop: ") + e.what());
  }
  return {};
}

void LightDimmerDriver::SetHeartbeats(std::shared_ptr<LoopHeartbeats> beats) {
  beats_ = std::move(beats);
}

void LightDimmerDriver::BeatControl() const {
  if (beats_) beats_->BeatControl();
}

void LightDimmerDriver::BeatMessage() const {
  if (beats_) beats_->BeatMessage();
}

Result<void> LightDimmerDriver::Stop(const Context& /*ctx*/) {
  std::call_once(stopOnce, [this] { stopCh.Close(); });
  // Can take a while: a poll held for its full 12 s that then fails adds the 0.75 s pause, 12.75 s
  // in all.
  wg.Wait();
  return {};
}

double LightDimmerDriver::currentBrightness() const {
  driversdk::MutexLock lock(mu);
  return brightness;
}

void LightDimmerDriver::StoreBrightness(double v) {
  driversdk::MutexLock lock(mu);
  brightness = v;
}

}  // namespace driver

// The light dimmer driver: the brightness state, its lifecycle and reports,
// and the driver's two background loops.
//
// Calling order: NewLightDimmerDriver, Init once, Start once, Stop once or
// more. Start reports the initial brightness with source DRIVER and launches
// the driver-message loop and the desired-control loop; Stop closes the stop
// signal and waits, without time limit, until both loops have ended. All it
// asks of the core besides its reports goes through the CoreLink it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "driver/config.hpp"
#include "driver/core_link.hpp"
#include "driver/heartbeats.hpp"
#include "driversdk/config.hpp"
#include "driversdk/context.hpp"
#include "driversdk/deps.hpp"
#include "driversdk/error.hpp"
#include "driversdk/sync.hpp"
#include "driversdk/thread_annotations.hpp"
#include "driversdk/types.hpp"

namespace driver {

inline constexpr std::string_view kSourceDriver = "DRIVER";
inline constexpr std::string_view kSourceUser = "USER";

class LightDimmerDriver {
 public:
  // Without a link (nullptr) nothing is looked up, polled or announced.
  LightDimmerDriver(std::string deviceID, std::shared_ptr<CoreLink> link);
  // Closes the stop signal and joins the loops' threads, so a driver that was
  // never stopped still ends its loops before its state goes away.
  ~LightDimmerDriver();
  LightDimmerDriver(const LightDimmerDriver&) = delete;
  LightDimmerDriver& operator=(const LightDimmerDriver&) = delete;

  std::string ID() const;
  std::string Version() const;

  // Stores the dependencies (Publisher and Clock required, Logger optional)
  // and the clamped initial brightness (100 when the configuration gives
  // none). Never fails: a configuration that does not decode is ignored.
  [[nodiscard]] driversdk::Result<void> Init(const driversdk::Context& ctx,
                                             driversdk::Dependencies deps,
                                             const driversdk::JSONConfig& cfg);
  // Reports the current brightness with source DRIVER through `ctx` and
  // launches both loops.
  [[nodiscard]] driversdk::Result<void> Start(const driversdk::Context& ctx);
  // Optional: the loops started by Start beat `beats` (see heartbeats.hpp).
  // Call before Start, at most once.
  void SetHeartbeats(std::shared_ptr<LoopHeartbeats> beats);
  // Safe to call repeatedly and from several threads; every call returns once
  // both loops have ended. `ctx` is not consulted.
  [[nodiscard]] driversdk::Result<void> Stop(const driversdk::Context& ctx);

  // The operations the loops share. They are public so that tests can drive
  // one pass or one message at a time.

  // The brightness, read under the driver's mutex.
  double currentBrightness() const DRIVERSDK_EXCLUDES(mu);
  // Reports `v` as a state update, an event and a variable update, in that
  // order; a USER value is also announced as dimming.changed on the bus.
  // Publisher failures are dropped, a failed announcement is logged at debug
  // level; the result is always success.
  [[nodiscard]] driversdk::Result<void> publishBrightness(const driversdk::Context& ctx, double v,
                                                          const driversdk::Source& source);
  // One pass of the desired-control loop: looks up the device record at the
  // core and adopts its desired brightness when it differs from the current
  // one by 0.5 or more.
  [[nodiscard]] driversdk::Result<void> applyDesiredControl();
  // Adopts the brightness carried by one dimming.set or dimming.changed
  // message from another driver; every refusal is silent.
  void handleDriverMessage(const driversdk::DriverMessage& m);

 private:
  void controlLoop();
  void messageLoop();
  // Stores an adopted value; the caller reports it after the lock is gone.
  void StoreBrightness(double v) DRIVERSDK_EXCLUDES(mu);
  void BeatControl() const;
  void BeatMessage() const;

  // The dimmer's established members keep their names and order (deviceID
  // through stopCh; .clang-tidy lists them). The members the class adds sit
  // apart below them and follow the rule for every other private member:
  // camelBack with a trailing underscore.
  const std::string deviceID;
  driversdk::Dependencies deps;
  Config cfg;
  mutable driversdk::Mutex mu;
  double brightness DRIVERSDK_GUARDED_BY(mu) = 0;
  std::int64_t msgAfter = 0;  // owned by the driver-message loop
  driversdk::WaitGroup wg;
  std::once_flag stopOnce;
  driversdk::StopSignal stopCh;

  // What the loops ask the core through, in place of a bus client.
  const std::shared_ptr<CoreLink> link_;
  // Set before the loops start, only read by them.
  std::shared_ptr<LoopHeartbeats> beats_;
  std::thread messageThread_;
  std::thread controlThread_;
};

std::unique_ptr<LightDimmerDriver> NewLightDimmerDriver(std::string deviceID,
                                                        std::shared_ptr<CoreLink> link);

}  // namespace driver

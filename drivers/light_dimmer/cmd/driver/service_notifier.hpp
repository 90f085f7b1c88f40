// Keeps the service manager informed while the driver runs, over the
// notification socket: a thread, started once start-up is done, that looks at
// once and then every second (every half watchdog interval when that is
// shorter) and sends
//   - READY=1 with the first status line, until the socket has taken it (a
//     service manager busy with many services may find its queue full);
//   - STATUS=<the status line> when the line has changed, at most once a
//     second;
//   - WATCHDOG=1 every half watchdog interval, but only while both of the
//     driver's loops are alive (driver/heartbeats.hpp), so that a hung loop
//     lets the service manager's watchdog restart the process;
// and STOPPING=1 when the orderly stop begins. A look's message that the
// socket does not take is never waited for: what it carried is still due at
// the next look and goes then, as it is then. STOPPING=1, the last message,
// is not tried again.
//
// Calling order, all from one thread: Ready once, Stopping once. Nothing here
// blocks or fails the caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "driver/heartbeats.hpp"
#include "driversdk/service_manager.hpp"
#include "driversdk/sync.hpp"
#include "service_health.hpp"

namespace cmd {

using SteadyClock = std::chrono::steady_clock;

struct NotifierSources {
  std::function<double()> brightness;
  std::shared_ptr<HealthRecord> health;
  std::shared_ptr<driver::LoopHeartbeats> beats;
};

class ServiceNotifier {
 public:
  // `watchdog`: the interval the service manager expects keep-alives in;
  // nothing when it expects none.
  ServiceNotifier(std::unique_ptr<driversdk::NotifySocket> socket,
                  std::optional<std::chrono::microseconds> watchdog, NotifierSources sources);
  // Ends the thread if Stopping did not.
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Starts the thread, which sends READY=1 with the first status line.
  void Ready();
  // Ends the thread, then sends STOPPING=1.
  void Stopping();

 private:
  void Run();
  // One look at `now`: sends what is due then.
  void Look(SteadyClock::time_point now);
  void EndThread();

  const std::unique_ptr<driversdk::NotifySocket> socket_;
  const std::optional<std::chrono::microseconds> watchdog_;
  const NotifierSources sources_;
  const SteadyClock::duration period_;

  // Owned by the thread once it runs.
  bool readySent_ = false;
  std::string lastStatus_;
  std::optional<SteadyClock::time_point> lastStatusAt_;
  std::optional<SteadyClock::time_point> lastKeepAlive_;

  driversdk::StopSignal stop_;
  std::thread thread_;
};

}  // namespace cmd

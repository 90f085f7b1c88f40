// The light dimmer driver process: reads its flags and configuration file,
// connects to the core, runs the driver until SIGINT or SIGTERM, then stops
// it, prints {"status":"stopped"} and exits 0. Every start-up failure ends the
// process with its message on standard error and exit status 2. The routine
// itself logs nothing, but for one debug line when a service manager's
// notification socket cannot be used.
//
// Under a service manager (systemd) that asks for them, and only then: the
// notifications of service_notifier.hpp (NOTIFY_SOCKET, WATCHDOG_USEC), and
// log lines that carry their priority for the journal (JOURNAL_STREAM).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config_file.hpp"
#include "corelink/http_core_link.hpp"
#include "driver/driver.hpp"
#include "driversdk/config.hpp"
#include "driversdk/context.hpp"
#include "driversdk/deps.hpp"
#include "driversdk/posix.hpp"
#include "driversdk/service_manager.hpp"
#include "environment.hpp"
#include "flags.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "service_health.hpp"
#include "service_notifier.hpp"
#include "signals.hpp"

namespace {

// Stop gets this long; the driver waits for its loops all the same.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// Aborts start-up: the message goes to standard error, and the exit status
// is 2 once the releases arranged so far have run on the way out of `Run`.
int AbortStartup(std::string_view message) {
  driversdk::WriteAll(STDERR_FILENO, std::string(message) + "\n");
  return 2;
}

// Closes the core publisher when `Run` ends, on every path; the result of
// Close has nobody left to tell.
class PublisherCloser {
 public:
  explicit PublisherCloser(std::shared_ptr<publisher::CoreGRPCPublisher> p) : p_(std::move(p)) {}
  PublisherCloser(const PublisherCloser&) = delete;
  PublisherCloser& operator=(const PublisherCloser&) = delete;
  ~PublisherCloser() { (void)p_->Close(); }

 private:
  std::shared_ptr<publisher::CoreGRPCPublisher> p_;
};

// The whole life of the process; returns its exit status. Objects are
// declared in the order they are arranged, so leaving the scope releases the
// shutdown Context, then the root Context (cancelled), then the publisher.
int Run(std::span<const std::string> argv) {
  cmd::FlagSet flags(argv.empty() ? std::string() : argv.front());
  const std::string& deviceID =
      flags.String("device_id", "", "Core device UUID (assigned by controller-core)");
  const std::string& configPath = flags.String("config", "", "Path to config JSON file");
  if (auto parsed = flags.Parse(argv.empty() ? argv : argv.subspan(1)); !parsed) {
    driversdk::WriteAll(STDERR_FILENO, parsed.error().output);
    return parsed.error().ExitStatus();
  }

  // Both values are used exactly as given: a device id of blanks passes.
  if (deviceID.empty()) return AbortStartup("missing -device_id");
  if (configPath.empty()) return AbortStartup("missing -config path");

  // Read before anything touches the network; decoded only later, by Init.
  driversdk::Result<std::string> configBytes = cmd::ReadWholeFile(configPath);
  if (!configBytes) return AbortStartup(configBytes.error().message());

  // Decided once: the journal's stream may only be told at start.
  std::shared_ptr<driversdk::Logger> logger =
      driversdk::NewStdLogger(driversdk::JournalLinePrefix(STDOUT_FILENO));

  const std::string coreAddr = cmd::ResolveCoreGRPCAddr();
  const std::string driverID = cmd::ResolveDriverID();
  const std::string externalDeviceKey = cmd::ResolveExternalDeviceKey(deviceID);

  auto connected = publisher::NewCoreGRPCPublisher(coreAddr, driverID, externalDeviceKey, logger);
  if (!connected) return AbortStartup(connected.error().message());
  std::shared_ptr<publisher::CoreGRPCPublisher> corePublisher = std::move(*connected);
  PublisherCloser closeCorePublisher(corePublisher);

  // The outcome of every report, lookup and poll goes into the status line;
  // calls and results pass through unchanged.
  auto health = std::make_shared<cmd::HealthRecord>();
  driversdk::Dependencies deps{std::make_shared<cmd::ObservedPublisher>(corePublisher, health),
                               logger, std::make_shared<driversdk::systemClock>()};

  driversdk::Context root = driversdk::Context::WithCancel(driversdk::Context::Background());

  // The lookups read the core's HTTP address again on every pass.
  auto link = std::make_shared<cmd::ObservedCoreLink>(
      std::make_shared<corelink::HttpCoreLink>(
          corelink::BaseURLResolver(cmd::WriteCoreHTTPBaseURL)),
      health);
  std::unique_ptr<driver::LightDimmerDriver> dimmer = driver::NewLightDimmerDriver(deviceID, link);
  auto beats = std::make_shared<driver::LoopHeartbeats>();
  dimmer->SetHeartbeats(beats);

  if (auto r = dimmer->Init(root, deps, driversdk::JSONConfig(std::move(*configBytes))); !r) {
    return AbortStartup(r.error().message());
  }
  if (auto r = dimmer->Start(root); !r) return AbortStartup(r.error().message());

  // Until here SIGINT and SIGTERM end the process at once; from here on they
  // only start the orderly stop.
  if (auto r = cmd::NotifySignals({SIGINT, SIGTERM}); !r) {
    // No signal could stop the running driver in order, so stop it now.
    driversdk::Context shutdown =
        driversdk::Context::WithTimeout(driversdk::Context::Background(), kShutdownTimeout);
    (void)dimmer->Stop(shutdown);
    return AbortStartup(r.error().message());
  }

  // Only a process that a service manager started with NOTIFY_SOCKET talks
  // to one; the first message goes out once start-up is done.
  std::unique_ptr<cmd::ServiceNotifier> notifier;
  if (auto socket = driversdk::NotifySocket::FromEnvironment(logger)) {
    notifier = std::make_unique<cmd::ServiceNotifier>(
        std::move(socket), driversdk::WatchdogInterval(::getpid()),
        cmd::NotifierSources{.brightness = [&dimmer] { return dimmer->currentBrightness(); },
                             .health = health,
                             .beats = beats});
    notifier->Ready();
  }

  (void)cmd::WaitSignal();
  if (notifier) notifier->Stopping();

  driversdk::Context shutdown =
      driversdk::Context::WithTimeout(driversdk::Context::Background(), kShutdownTimeout);
  // Stop returns once both loops have ended, however long that takes.
  (void)dimmer->Stop(shutdown);

  driversdk::WriteAll(STDOUT_FILENO, "{\"status\":\"stopped\"}\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must not end the process: failed writes of log
  // lines and of the status line are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  publisher::UseSystemResolver();
  cmd::ReserveSignalThread({SIGINT, SIGTERM});
  std::vector<std::string> args(argv, argv + argc);
  return Run(args);
}

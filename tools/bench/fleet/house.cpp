/*
 * Runs a dev_core and a set of light_dimmer_driver processes from one fresh work directory, then
 * times how long a new brightness takes to come back as telemetry. StartHouse fills a House with
 * addresses, ids and process handles, and the other functions work on that. A measurement notes
 * the feed's position, sends the change through the core's HTTP side, and lets follow() match
 * arrivals to devices by id. RestartCore reuses the ports kept in the House, so the core must have
 * been started before.
 */
#include "house.hpp"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core_admin.hpp"
#include "text_format.hpp"

namespace fleet {

using bench::Sprintf;
using driversdk::Fail;
using driversdk::Result;
using Clock = std::chrono::steady_clock;

namespace {

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Fills `out[i]` from the follower's arrivals for devices[i] with `value`,
// timed from `sent[i]`, until all are there or `timeout` passed.
Latencies follow(const House& house, bench::FeedFollower& feed, std::size_t from, double value,
                 const std::vector<Clock::time_point>& sent, std::chrono::milliseconds timeout) {
  // Arrivals carry only a device id; the map turns it into the position that `out` and `sent`
  // share with house.devices.
  std::map<std::string, std::size_t, std::less<>> index;
  for (std::size_t i = 0; i < house.devices.size(); ++i) index[house.devices[i]] = i;
  Latencies out(house.devices.size());
  std::size_t missing = out.size();
  std::size_t seen = from;
  // The time allowed starts here, after the caller's requests have been sent, while each latency
  // counts from its own `sent` entry.
  const auto deadline = Clock::now() + timeout;
  while (missing > 0 && Clock::now() < deadline) {
    // Waiting in slices of 50 ms brings the loop back to its deadline check even when no telemetry
    // comes.
    feed.WaitCount(seen + 1, std::chrono::milliseconds(50));
    const auto arrivals = feed.Since(seen);
    // Moves past what was just read so that no arrival is handled twice: with 10 seen and 3 new
    // ones, the next wait is for number 14.
    seen += arrivals.size();
    for (const auto& a : arrivals) {
      const auto it = index.find(a.device);
      // Skips strangers, other values and devices already timed, so the first match counts and
      // `missing` drops once per device. The comparison is exact, so `value` has to survive the
      // six significant digits of the callers' %g, as 77 does.
      if (it == index.end() || a.value != value || out[it->second]) continue;
      // Uses the arrival's own time stamp, so the 50 ms slices above do not blur the figure.
      out[it->second] = msBetween(sent[it->second], a.seen);
      --missing;
    }
  }
  return out;
}

// Starts dev_core on the given ports (0: free ones).
Result<void> startCore(House& house, int grpcPort, int httpPort) {
  std::vector<std::string> args = {"--grpc-addr", Sprintf("127.0.0.1:%d", grpcPort), "--http-addr",
                                   Sprintf("127.0.0.1:%d", httpPort)};
  if (!house.statePath.empty()) {
    args.push_back("--state");
    args.push_back(house.statePath);
  }
  if (house.tls)
    args.insert(args.end(), {"--tls-cert", house.tls->cert, "--tls-key", house.tls->key});
  // The log number goes up with each attempt, so a restart writes dev_core-1.log and leaves
  // dev_core-0.log of the first start intact.
  auto core = testkit::StartDevCore(
      {
          .path = house.binDir + "/dev_core",
          .args = args,
          .output = testkit::Output::kLogFile,
          .logPath = house.workDir + Sprintf("/dev_core-%d.log", house.coreStarts++),
          .stopGrace = std::chrono::seconds(5),
      },
      std::chrono::seconds(30));
  if (!core) return Fail(core.error());
  // Reached only on success; after a failed start house.core still holds the earlier core's ports,
  // and RestartCore can be called again.
  house.core = std::move(*core);
  return {};
}

}  // namespace

// Running drivers got their addresses through the environment at their start, so the core has to
// come back on the same ports for them to find it.
Result<void> RestartCore(House& house) {
  return startCore(house, house.core.grpcPort, house.core.httpPort);
}

Result<std::unique_ptr<House>> StartHouse(const std::string& binDir, int count,
                                          std::chrono::milliseconds timeout, int ready,
                                          bool withState, const AddressFor& grpcFor,
                                          const HouseTls* tls, const AddressFor& httpFor) {
  // Owned from the start, so that any early return below runs ~House, which stops the drivers
  // started so far.
  auto house = std::make_unique<House>();
  house->binDir = binDir;
  std::string tmpl = (std::filesystem::temp_directory_path() / "fleet.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so afterwards `tmpl` holds the real directory name.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("cannot make a work directory");
  house->workDir = tmpl;
  if (withState) house->statePath = house->workDir + "/core-state.json";
  if (tls != nullptr) house->tls = *tls;
  if (auto ok = startCore(*house, 0, 0); !ok) return Fail(ok.error());
  const std::string config = house->workDir + "/light.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first driver starts.
  std::ofstream(config) << R"({"initial_brightness":50})";
  for (int i = 0; i < count; ++i) {
    // One name serves as device id, driver argument and log name: i = 7 gives fleet-light-0007 and
    // fleet-light-0007.log.
    const std::string device = Sprintf("fleet-light-%04d", i);
    auto driver = bench::StartLogged(
        {binDir + "/light_dimmer_driver", "-device_id", device, "-config", config},
        {{"CORE_GRPC_ADDR", grpcFor ? grpcFor(house->core) : house->core.grpcAddr},
         {"CORE_HTTP_ADDR", httpFor ? httpFor(house->core) : house->core.httpBase},
         {"SSL_CERT_FILE", tls != nullptr ? tls->ca : ""}},
        house->workDir + "/" + device + ".log");
    if (!driver) return Fail(driver.error());
    // Both lists grow together and only after a successful start, which keeps devices[i] paired
    // with drivers[i].
    house->devices.push_back(device);
    house->drivers.push_back(std::move(*driver));
  }
  if (auto ok = WaitForHeldPolls(*house, ready > 0 ? ready : count, timeout); !ok) {
    return Fail(ok.error().message() + " (logs in " + house->workDir + ")");
  }
  return house;
}

// The members go after this body in reverse order of declaration, so the driver handles are
// destroyed before the core they talk to.
House::~House() {
  // One by one, each stop could wait for a poll to end.
  StopDrivers(*this, std::chrono::seconds(15));
}

Result<void> WaitForHeldPolls(const House& house, long count, std::chrono::milliseconds timeout) {
  const coreadmin::CoreAdmin core(house.core.httpBase);
  long held = 0;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // A failed request counts as "not yet" and is tried again; `held` keeps the last number read
    // for the error message.
    if (auto r = core.HeldPolls()) {
      held = *r;
      if (held >= count) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail(Sprintf("the bus held %ld polls, not %ld", held, count));
}

Result<Latencies> SetAllAndFollow(House& house, bench::FeedFollower& feed, double value,
                                  std::chrono::milliseconds timeout) {
  const coreadmin::CoreAdmin core(house.core.httpBase);
  // Taken before the first PUT, since a quick driver may report while later devices are still
  // being set.
  const std::size_t from = feed.Count();
  const std::string brightness = Sprintf("%g", value);
  std::vector<Clock::time_point> sent(house.devices.size());
  for (std::size_t i = 0; i < house.devices.size(); ++i) {
    // Stamped before the request, so the latency includes the PUT itself. A failed PUT ends the
    // run, with the devices before it already changed.
    sent[i] = Clock::now();
    if (auto r = core.SetDesired(house.devices[i], brightness); !r) return Fail(r.error());
  }
  return follow(house, feed, from, value, sent, timeout);
}

Result<void> ClearAll(House& house) {
  const coreadmin::CoreAdmin core(house.core.httpBase);
  for (const auto& device : house.devices) {
    if (auto r = core.SetDesired(device, "null"); !r) return Fail(r.error());
  }
  return {};
}

Result<Latencies> BroadcastAndFollow(House& house, bench::FeedFollower& feed, double value,
                                     std::chrono::milliseconds timeout) {
  const coreadmin::CoreAdmin core(house.core.httpBase);
  const std::size_t from = feed.Count();
  const std::string body = Sprintf(R"({"source_driver_id":"fleet_panel","type":"dimming.set",)"
                                   R"("payload_json":{"value":%g}})",
                                   value);
  // One POST serves all devices, so they share this single start time.
  const auto t0 = Clock::now();
  if (auto r = core.PostMessage(body); !r) return Fail(r.error());
  return follow(house, feed, from, value, std::vector<Clock::time_point>(house.devices.size(), t0),
                timeout);
}

std::vector<std::optional<int>> StopDrivers(House& house, std::chrono::milliseconds grace) {
  // All drivers get the signal before any is waited for, so their shutdowns overlap instead of
  // adding up.
  for (const auto& d : house.drivers) d.Signal(SIGTERM);
  const auto deadline = Clock::now() + grace;
  std::vector<std::optional<int>> statuses;
  for (auto& d : house.drivers) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The grace is shared: if the first driver takes 14 s of 15, the second has 1 s left. Past the
    // deadline the wait is 0 ms, which still collects a driver that has already ended; one that
    // has not is killed.
    auto exited = d.WaitExit(std::max(left, std::chrono::milliseconds(0)));
    if (!exited) exited = d.Kill();
    statuses.push_back(exited->code);
  }
  return statuses;
}

}  // namespace fleet

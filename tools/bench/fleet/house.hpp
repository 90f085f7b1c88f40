// A house of lights: one dev_core and N real driver processes against it,
// each for a device of its own, and what a run does with them: change every
// device at once, send one message to all, stop them all.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driversdk/error.hpp"
#include "feed_follower.hpp"
#include "rig.hpp"
#include "testkit/child_process.hpp"
#include "testkit/dev_core.hpp"

namespace fleet {

// A house whose core serves https: dev_core's certificate and key, and the
// CA the drivers trust (SSL_CERT_FILE).
struct HouseTls {
  std::string cert;
  std::string key;
  std::string ca;
};

struct House {
  House() = default;
  House(const House&) = delete;
  House& operator=(const House&) = delete;
  // Stops the drivers that still run, all at once, then dev_core.
  ~House();

  std::string binDir;           // dev_core and the driver
  std::string workDir;          // logs and the drivers' configuration file
  std::string statePath;        // dev_core's --state file; empty: none
  std::optional<HouseTls> tls;  // set: dev_core serves https
  int coreStarts = 0;           // dev_core's log of each start is dev_core-<n>.log
  testkit::DevCore core;
  std::vector<std::string> devices;  // devices[i] is driven by drivers[i]
  std::vector<testkit::ChildProcess> drivers;
};

// Starts dev_core (with a state file in the work directory when
// `withState`) and `count` drivers (initial brightness 50) and waits, up to
// `timeout`, until `ready` of them (all when 0) are in their steady loop: the
// bus holds a poll of each. `grpcFor`, when given, names the gRPC address the
// drivers get, from dev_core's (a proxy in front of it); `httpFor` likewise
// their CORE_HTTP_ADDR (dev_core's httpBase when not given).
using AddressFor = std::function<std::string(const testkit::DevCore&)>;
driversdk::Result<std::unique_ptr<House>> StartHouse(const std::string& binDir, int count,
                                                     std::chrono::milliseconds timeout,
                                                     int ready = 0, bool withState = false,
                                                     const AddressFor& grpcFor = {},
                                                     const HouseTls* tls = nullptr,
                                                     const AddressFor& httpFor = {});

// Starts dev_core again on the ports it had (with its state file, if any),
// once the one before has ended.
driversdk::Result<void> RestartCore(House& house);

// Waits until the bus holds at least `count` polls.
driversdk::Result<void> WaitForHeldPolls(const House& house, long count,
                                         std::chrono::milliseconds timeout);

// Per device, the milliseconds from its change until the follower saw its
// telemetry with the new value; nothing for a device that did not follow
// within `timeout`.
using Latencies = std::vector<std::optional<double>>;

// Sets the desired brightness `value` on every device, one PUT after the
// other, each timed from its own PUT.
driversdk::Result<Latencies> SetAllAndFollow(House& house, bench::FeedFollower& feed, double value,
                                             std::chrono::milliseconds timeout);

// Clears the desired value of every device.
driversdk::Result<void> ClearAll(House& house);

// Posts one dimming.set without a target, which reaches every driver, timed
// from the POST.
driversdk::Result<Latencies> BroadcastAndFollow(House& house, bench::FeedFollower& feed,
                                                double value, std::chrono::milliseconds timeout);

// Sends SIGTERM to every driver at once and waits for each for up to
// `grace`: their exit statuses, nothing for one that a signal ended.
std::vector<std::optional<int>> StopDrivers(House& house, std::chrono::milliseconds grace);

}  // namespace fleet

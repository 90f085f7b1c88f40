// The processes a benchmark run talks to: one dev_core on free loopback
// ports and one real driver process against it, found beside the harness,
// and the bus relay that the bus paths are compared with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "driversdk/error.hpp"

namespace bench {

struct Rig {
  std::string binDir;   // where dev_core, the driver and the floor programs are
  std::string workDir;  // logs and the driver's configuration file
  ChildProcess core;
  std::string grpcAddr;  // host:port
  std::string httpBase;  // http://host:port
  std::string device;
  ChildProcess driver;
  // bench_floor_bus_relay: polls the bus as relayDriverID and reports for
  // relayDevice. Started by StartRelay.
  ChildProcess relay;
  std::string relayDriverID = "bench_relay";
  std::string relayDevice = "bench-relay";
};

// A dev_core started on free loopback ports.
struct CoreProcess {
  ChildProcess process;
  std::string grpcAddr;  // host:port
  std::string httpBase;  // http://host:port
};

// Starts `binDir`/dev_core with its log in `workDir` and waits for its ports.
driversdk::Result<CoreProcess> StartDevCore(const std::string& binDir, const std::string& workDir);

// The directory of the running executable.
std::string ExecutableDir();

// Starts dev_core and waits for its ports, then starts the driver and waits
// until its first telemetry (the initial brightness) reached the core.
driversdk::Result<std::unique_ptr<Rig>> StartRig(const std::string& binDir);

// Starts a second driver, for a device of its own, like the rig's and waits
// for its first report. It polls the bus under the same driver id, so it
// must be gone (stopped in order, its poll ended) before bus messages are
// timed.
driversdk::Result<ChildProcess> StartSecondDriver(const Rig& rig);

// Starts one of the floor programs of `rig.binDir` with its arguments.
driversdk::Result<ChildProcess> StartFloor(const Rig& rig, const std::string& program,
                                           const std::vector<std::string>& arguments);

// Starts the bus relay and waits until it is connected to both servers.
driversdk::Result<void> StartRelay(Rig& rig);

}  // namespace bench

// The processes a benchmark run talks to: one dev_core on free loopback
// ports and one real driver process against it, found beside the harness,
// and the bus relay that the bus paths are compared with.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driversdk/error.hpp"
#include "testkit/child_process.hpp"
#include "testkit/dev_core.hpp"

namespace bench {

using testkit::ChildProcess;

// Starts `argv` with `env` added to (and overriding) the harness's own
// environment, its standard output and error in the file at `logPath`. When
// the object goes away, the process gets SIGTERM and 5 s before SIGKILL.
driversdk::Result<ChildProcess> StartLogged(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env,
                                            const std::string& logPath);

// Waits until the log of `process` holds a line starting with `prefix` and
// returns that line; fails after `timeout` or once the process has ended.
driversdk::Result<std::string> WaitForLine(const ChildProcess& process, const std::string& prefix,
                                           std::chrono::milliseconds timeout);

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

// Waits until the device's record at `httpBase` (http or https) holds a
// reported brightness: the driver is connected and its first report went
// through.
driversdk::Result<void> WaitForFirstReport(const std::string& httpBase, const std::string& device);

// Starts `binDir`/dev_core on free loopback ports with its log in `workDir`
// and waits for its ports.
driversdk::Result<testkit::DevCore> StartDevCore(const std::string& binDir,
                                                 const std::string& workDir);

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

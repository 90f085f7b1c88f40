// The processes a benchmark run talks to: one dev_core on free loopback
// ports and one real driver process against it, found beside the harness.
#pragma once

#include <memory>
#include <string>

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
};

// The directory of the running executable.
std::string ExecutableDir();

// Starts dev_core and waits for its ports, then starts the driver and waits
// until its first telemetry (the initial brightness) reached the core.
driversdk::Result<std::unique_ptr<Rig>> StartRig(const std::string& binDir);

// Starts one of the floor programs of `rig.binDir` with one argument.
driversdk::Result<ChildProcess> StartFloor(const Rig& rig, const std::string& program,
                                           const std::string& argument);

}  // namespace bench

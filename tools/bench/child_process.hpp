// A child process started for a benchmark: its standard output and error go
// to one log file, and it is stopped (SIGTERM, then SIGKILL) and reaped when
// the object goes away, so no run leaves processes behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driversdk/error.hpp"

namespace bench {

class ChildProcess {
 public:
  // `env` is added to (and overrides) the harness's own environment.
  static driversdk::Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                               const std::map<std::string, std::string>& env,
                                               const std::string& logPath);

  // No process: what a Rig holds before its processes are started.
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return logPath_; }
  bool Running();
  void Signal(int sig) const;
  // Sends SIGTERM and waits up to `grace` before SIGKILL; reaps the child.
  // Its exit status, or nothing when a signal ended it.
  std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits up to `timeout` for the child to end (SIGKILL after that) and
  // reaps it: its exit status, or nothing when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_ = -1;
  std::string logPath_;
};

// Waits until the file at `path` holds a line starting with `prefix` and
// returns that line, or fails after `timeout`.
driversdk::Result<std::string> WaitForLine(const std::string& path, const std::string& prefix,
                                           std::chrono::milliseconds timeout);

}  // namespace bench

// One soak run: dev_core and the driver started side by side, the driver's
// two connections to the core led through proxies, and faults applied one
// after another for a set time while the driver is watched.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_usage.hpp"

namespace soak {

struct Options {
  std::chrono::seconds duration{600};
  std::chrono::seconds hold{0};  // 0: chosen from the duration
  std::string devCore;
  std::string driver;
  std::string driverLog;  // where the driver's output goes; empty: nowhere
};

enum class Fault { HttpDown, HttpSlow, HttpGarbage, Http5xx, GrpcRestart, BusBurst };
inline constexpr Fault kCycle[] = {Fault::HttpDown, Fault::HttpSlow,    Fault::HttpGarbage,
                                   Fault::Http5xx,  Fault::GrpcRestart, Fault::BusBurst};
const char* Name(Fault f);

// One fault, held and cleared.
struct StepResult {
  Fault fault = Fault::HttpDown;
  // Held faults: no desired value set during the fault was reported, so the
  // fault did cut the driver off. A burst: every message was adopted.
  bool effective = false;
  int adopted = 0;                         // a burst: messages adopted
  std::optional<std::int64_t> recoveryMs;  // clear (or burst) to first new report
  bool pass = false;
  std::string note;
};

struct RunReport {
  std::chrono::seconds hold{0};
  std::vector<StepResult> steps;
  std::string startFailure;  // set when the run could not even begin
  bool driverAlive = false;  // never ended before the stop signal
  std::string driverEnd;     // how it ended early, if it did
  Usage usageStart, usageEnd, usageMax;
  bool usageMeasured = false;
  std::optional<int> stopStatus;  // exit status after SIGTERM
  std::string stopText;
  int stoppedLines = 0;
  double stopSeconds = 0;
  std::vector<std::string> driverTail;  // its last lines, for a failure
};

RunReport Run(const Options& options);

}  // namespace soak

// The driver left alone: CPU time it spends per minute while nothing changes,
// and its memory at the end of that window, each beside a floor program run
// over the same window and read from /proc the same way.
#pragma once

#include "driversdk/error.hpp"
#include "proc_stats.hpp"
#include "rig.hpp"

namespace bench {

struct IdleFigures {
  double driverCpuPerMinute = 0;  // seconds of CPU per minute
  double floorCpuPerMinute = 0;   // the libcurl program: 4 keep-alive GETs a second
  MemoryFigures driverMemory;
  MemoryFigures floorMemory;      // the gRPC client that only connects
};

driversdk::Result<IdleFigures> MeasureIdle(Rig& rig, int seconds);

}  // namespace bench

// What the kernel accounts to a process: CPU time from /proc/PID/stat and
// memory from /proc/PID/smaps_rollup. The driver and the floor programs are
// read the same way, so their figures compare.
#pragma once

#include <sys/types.h>

#include "driversdk/error.hpp"

namespace bench {

// User plus system time, in seconds, of all the process's threads.
driversdk::Result<double> CpuSeconds(pid_t pid);

struct MemoryFigures {
  long rss_kb = 0;
  long pss_kb = 0;
  long private_kb = 0;  // Private_Clean + Private_Dirty: what no other process shares
};

driversdk::Result<MemoryFigures> Memory(pid_t pid);

}  // namespace bench

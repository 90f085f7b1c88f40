// What the kernel accounts to a process: CPU time from /proc/PID/task and
// memory from /proc/PID/smaps_rollup. The driver and the floor programs are
// read the same way, so their figures compare.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "driversdk/error.hpp"

namespace bench {

// CPU time, in seconds, of the process's threads: the scheduler's run times
// in nanoseconds where the kernel keeps them (/proc/PID/task/*/schedstat),
// else user plus system time in clock ticks (/proc/PID/stat). A minute of
// idling costs about a tenth of a second, where ticks would be 10 % steps.
// The run times count only the threads alive at the moment of reading: a thread
// that ends between two readings takes its time with it.
driversdk::Result<double> CpuSeconds(pid_t pid);

// The scheduler's run time, in seconds, of those of the process's threads
// whose name (/proc/PID/task/*/comm) is `name`: 0 when none is. gRPC's timer
// thread, for one, is "grpc_global_tim". Fails where the kernel keeps no
// run times.
driversdk::Result<double> ThreadCpuSeconds(pid_t pid, std::string_view name);

struct MemoryFigures {
  long rss_kb = 0;
  long pss_kb = 0;
  long private_kb = 0;  // Private_Clean + Private_Dirty: what no other process shares
};

driversdk::Result<MemoryFigures> Memory(pid_t pid);

// The machine's load averages over 1, 5 and 15 minutes: "2.45 3.10 3.90".
std::string LoadAverage();

}  // namespace bench

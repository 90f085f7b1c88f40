// What a running process holds, as the kernel reports it in /proc.
#pragma once

#include <sys/types.h>

#include "driversdk/error.hpp"

namespace soak {

struct Usage {
  long rssKiB = 0;  // VmRSS
  int fds = 0;      // entries of /proc/PID/fd
  int threads = 0;  // Threads: of /proc/PID/status
};

driversdk::Result<Usage> ReadUsage(pid_t pid);

}  // namespace soak

/*
 * Reads a process's memory, thread count and open descriptors from /proc, and fails as a whole if
 * its status or its descriptor list cannot be read.
 */
#include "proc_usage.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace soak {

driversdk::Result<Usage> ReadUsage(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  Usage u;
  std::ifstream status(dir + "/status");
  if (!status) return driversdk::Fail("cannot read " + dir + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips the blanks before the number and stops at the unit after it.
    if (line.starts_with("VmRSS:")) u.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  // Covers a failed opening as well as a listing broken off midway.
  if (ec) return driversdk::Fail("cannot list " + dir + "/fd: " + ec.message());
  return u;
}

}  // namespace soak

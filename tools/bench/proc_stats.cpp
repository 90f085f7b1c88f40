#include "proc_stats.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "text_format.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

// The clock-tick count of /proc/PID/stat (utime + stime): whole hundredths
// of a second, threads that ended included.
Result<double> statCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  // The command name sits in parentheses and may hold blanks; the fields
  // after its closing parenthesis start at field 3 (state).
  const auto close = line.rfind(')');
  if (close == std::string::npos) return Fail("malformed stat line");
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
      return static_cast<double>(utime + stime) / ticks;
    }
  }
  return Fail("short stat line");
}

// The nanosecond run times of /proc/PID/task/*/schedstat (first field),
// summed over the threads alive now (those named `name` when it is given);
// nothing when the kernel keeps none.
std::optional<double> schedstatCpuSeconds(pid_t pid, std::optional<std::string_view> name = {}) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return std::nullopt;
  unsigned long long ns = 0;
  bool any = false;
  for (const auto& task : tasks) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long run = 0;
    if (!(in >> run)) continue;
    any = true;
    if (name) {
      std::ifstream commFile(task.path() / "comm");
      std::string comm;
      if (!std::getline(commFile, comm) || comm != *name) continue;
    }
    ns += run;
  }
  if (!any) return std::nullopt;
  return static_cast<double>(ns) / 1e9;
}

}  // namespace

Result<double> CpuSeconds(pid_t pid) {
  if (auto precise = schedstatCpuSeconds(pid)) return *precise;
  return statCpuSeconds(pid);
}

Result<double> ThreadCpuSeconds(pid_t pid, std::string_view name) {
  if (auto precise = schedstatCpuSeconds(pid, name)) return *precise;
  return Fail("no run times of the threads of " + std::to_string(pid));
}

Result<MemoryFigures> Memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return Fail("cannot read /proc/" + std::to_string(pid) + "/smaps_rollup");
  MemoryFigures m;
  std::string key;
  long kb = 0;
  std::string unit;
  std::string line;
  bool any = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") {
      m.rss_kb = kb;
      any = true;
    }
    if (key == "Pss:") m.pss_kb = kb;
    if (key == "Private_Clean:" || key == "Private_Dirty:") m.private_kb += kb;
  }
  if (!any) return Fail("no Rss in smaps_rollup of " + std::to_string(pid));
  return m;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  return Sprintf("%.2f %.2f %.2f", a, b, c);
}

}  // namespace bench

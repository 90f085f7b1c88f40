// soak: runs the light dimmer driver against dev_core for a set time while
// the core's HTTP side goes down, slow, garbled or failing, its gRPC side
// stops and restarts, and bursts of bus messages arrive; then stops the
// driver and prints what held.
//
//   soak [--seconds N] [--hold N] [--dev-core PATH] [--driver PATH] [--driver-log PATH]
//
// Exits 0 when everything held, 1 when something did not, 2 on a bad
// command line.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "soak_run.hpp"

namespace {

// Turns the command line into a soak::Options, hands it to soak::Run, which does the whole run,
// and judges the report that comes back. Nothing is judged while the run goes on: printReport
// folds the steps, the usage samples and the driver's end into one bool, and main makes that the
// exit status. The options start with executables found beside this one, and flags then override
// them.
constexpr const char* kUsage =
    "Usage: soak [--seconds N] [--hold N] [--dev-core PATH] [--driver PATH] [--driver-log PATH]\n"
    "  --seconds     how long to cycle through the faults (default 600)\n"
    "  --hold        how long each fault is held (default: from --seconds, 5 to 25)\n"
    "  --dev-core    the dev_core executable (default: beside soak)\n"
    "  --driver      the driver executable (default: beside soak)\n"
    "  --driver-log  a file for the driver's output\n";

// RSS may grow by this much over the run (allocator caches settle in the
// first cycles); open descriptors by this many (a connection being replaced).
constexpr long kRssSlackKiB = 4096;
constexpr int kFdSlack = 2;

// The whole text must be a number of at least 1: "20" passes, while "20s", "0", "-5" and a value
// too big for long are refused. `out` is written only on success, so a refused value leaves the
// default standing.
bool parseSeconds(std::string_view text, std::chrono::seconds& out) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return false;
  out = std::chrono::seconds(v);
  return true;
}

// The tally of one fault's steps. `min` starts at INT64_MAX so that the first recovery replaces
// it, and `missing` is set once any step had no recovery time.
struct Row {
  int runs = 0, passed = 0, effective = 0;
  std::int64_t min = INT64_MAX, max = 0;
  bool missing = false;
};

// INT64_MAX is the untouched start value of Row::min, so it prints as a dash instead of a number.
std::string ms(std::int64_t v) { return v == INT64_MAX ? "-" : std::to_string(v); }

// Returns the verdict as well as printing it: `ok` starts true and each failed check clears it. A
// failed start returns early, with the driver's last lines as the only detail.
bool printReport(const soak::Options& o, const soak::RunReport& r) {
  if (!r.startFailure.empty()) {
    std::cout << "soak: could not start: " << r.startFailure << "\n";
    for (const auto& l : r.driverTail) std::cout << "  driver| " << l << "\n";
    return false;
  }
  bool ok = true;
  std::map<soak::Fault, Row> rows;
  for (const auto& s : r.steps) {
    Row& row = rows[s.fault];
    ++row.runs;
    row.passed += s.pass;
    // Shown in the table only; the verdict of a fault rests on `passed` alone.
    row.effective += s.effective;
    if (s.recoveryMs) {
      row.min = std::min(row.min, *s.recoveryMs);
      row.max = std::max(row.max, *s.recoveryMs);
    } else {
      row.missing = true;
    }
  }
  std::printf("\nsoak summary: %lld s, %zu fault steps, each fault held %lld s\n\n",
              static_cast<long long>(o.duration.count()), r.steps.size(),
              static_cast<long long>(r.hold.count()));
  std::printf("%-22s %5s %10s %22s  %s\n", "fault", "runs", "effective", "recovery ms (min/max)",
              "result");
  // Going through kCycle rather than the map prints the faults in the order of the cycle. A fault
  // that had no step gets no row and leaves `ok` as it was.
  for (soak::Fault f : soak::kCycle) {
    const auto it = rows.find(f);
    if (it == rows.end()) continue;
    const Row& row = it->second;
    const bool pass = row.passed == row.runs;
    ok = ok && pass;
    // One missing recovery outweighs the longest measured one: recoveries of 120 and 340 ms plus a
    // missing one print "120 / none", and none at all prints "- / none".
    const std::string rec = ms(row.min) + " / " + (row.missing ? "none" : ms(row.max));
    std::printf("%-22s %5d %6d/%-3d %22s  %s\n", soak::Name(f), row.runs, row.effective, row.runs,
                rec.c_str(), pass ? "pass" : "FAIL");
  }
  std::printf("\n");
  std::printf("%-22s %s  %s\n", "driver never exited", r.driverAlive ? "yes" : r.driverEnd.c_str(),
              r.driverAlive ? "pass" : "FAIL");
  ok = ok && r.driverAlive;
  if (r.usageMeasured) {
    // Compares the end with the start, so a peak in between is printed but does not fail the run.
    // From 20000 KiB, an end of 24096 passes and 24097 fails.
    const bool rssFlat = r.usageEnd.rssKiB - r.usageStart.rssKiB <= kRssSlackKiB;
    const bool fdsFlat = r.usageEnd.fds - r.usageStart.fds <= kFdSlack;
    std::printf("%-22s start %ld, end %ld, max %ld (growth at most %ld)  %s\n", "RSS KiB",
                r.usageStart.rssKiB, r.usageEnd.rssKiB, r.usageMax.rssKiB, kRssSlackKiB,
                rssFlat ? "pass" : "FAIL");
    std::printf("%-22s start %d, end %d, max %d (growth at most %d)  %s\n", "open descriptors",
                r.usageStart.fds, r.usageEnd.fds, r.usageMax.fds, kFdSlack,
                fdsFlat ? "pass" : "FAIL");
    // Status 0 is not enough: the status line must also have been counted exactly once, so zero or
    // two fail.
    const bool stopOk = r.stopStatus == 0 && r.stoppedLines == 1;
    std::printf("%-22s %s after %.1f s, %d status line(s)  %s\n", "SIGTERM", r.stopText.c_str(),
                r.stopSeconds, r.stoppedLines, stopOk ? "pass" : "FAIL");
    ok = ok && rssFlat && fdsFlat && stopOk;
  } else {
    // Without usage figures neither growth nor the stop is judged here, so the run cannot pass.
    ok = false;
  }
  std::printf("\nsoak: %s\n", ok ? "PASS" : "FAIL");
  if (!ok) {
    std::printf("the driver's last lines:\n");
    for (const auto& l : r.driverTail) std::printf("  | %s\n", l.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  soak::Options o;
  // Resolves the running executable itself, so the defaults do not depend on the working
  // directory.
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe").parent_path();
  o.devCore = (self / "dev_core").string();
  o.driver = (self / "light_dimmer_driver").string();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view flag = args[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string_view value;
    // Accepts both "--hold=20" and "--hold 20". Only the first '=' splits, so a path may contain
    // more of them.
    if (const auto eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    // An empty value is refused for every flag, which covers "--driver=" as well as a flag at the
    // end of the line with nothing after it.
    bool good = !value.empty();
    if (flag == "--seconds") {
      good = good && parseSeconds(value, o.duration);
    } else if (flag == "--hold") {
      good = good && parseSeconds(value, o.hold);
    } else if (flag == "--dev-core") {
      o.devCore = value;
    } else if (flag == "--driver") {
      o.driver = value;
    } else if (flag == "--driver-log") {
      o.driverLog = value;
    } else {
      good = false;
    }
    if (!good) {
      std::cerr << "soak: bad argument " << args[i] << "\n" << kUsage;
      return 2;
    }
  }
  // A connection reset while the soak writes must not end it.
  std::signal(SIGPIPE, SIG_IGN);
  // std::endl flushes, so this line is visible before the long run begins even when the output
  // goes to a file.
  std::cout << "soak: " << o.duration.count() << " s against " << o.driver << std::endl;
  const soak::RunReport report = soak::Run(o);
  return printReport(o, report) ? 0 : 1;
}

/*
 * Measures how a running house gets over the loss of its core, one outage after another with the
 * same drivers. Each outage fills one OutageRow: recovery times after the restart, reports lost
 * according to the drivers' logs, then a fan-out to all. Per-driver latencies are reduced to a
 * Spread, and the rows together with the drivers' exit statuses decide the result. A failed start,
 * restart or measurement ends the run with 1 and no table, while a missed target is only recorded,
 * so later outages still run.
 */
#include "crash.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "house.hpp"
#include "proc_stats.hpp"
#include "recovery.hpp"
#include "report.hpp"
#include "rig.hpp"
#include "stats.hpp"
#include "text_format.hpp"

namespace fleet {

namespace {

using bench::Percentile;
using bench::Sprintf;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Targets at every outage length.
constexpr double kRecoveryLimitMs = 5000;
// Far longer than the 5 s limit, so a driver that needs 8 s is still counted, with its real time,
// and the row fails on its maximum.
constexpr auto kRecoveryWait = 30s;
constexpr auto kFanOutWait = 5s;

// Unset or empty means the default list. Parts that do not parse to a positive number are dropped:
// "5,x,-3,30" gives 5 and 30.
std::vector<int> outagesFromEnvironment() {
  const char* v = std::getenv("FLEET_OUTAGES");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "5,30,120");
  std::vector<int> out;
  for (std::string part; std::getline(in, part, ',');) {
    if (const int s = std::atoi(part.c_str()); s > 0) out.push_back(s);
  }
  return out;
}

struct Spread {
  long count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// An empty latency is a driver that did not follow. It is left out of the percentiles and shows
// only in `count`: 99 values and one empty give a count of 99. With no values at all the times
// stay 0, so they mean nothing without the count.
Spread spreadOf(const Latencies& l) {
  std::vector<double> ms;
  for (const auto& v : l) {
    if (v) ms.push_back(*v);
  }
  Spread s;
  s.count = static_cast<long>(ms.size());
  if (!ms.empty()) {
    s.p50 = Percentile(ms, 50);
    s.p99 = Percentile(ms, 99);
    s.max = *std::max_element(ms.begin(), ms.end());
  }
  return s;
}

struct OutageRow {
  int seconds = 0;
  int alive = 0;
  Spread recovery, fanout;
  long pollsHeld = 0;
  int lostDrivers = 0, lostReports = 0;
  double lostLastP50 = 0, lostLastMax = 0;
  std::string loadBefore, loadAfter;
  bool met = false;
};

// `want` once the bus holds that many polls (within 15 s); -1 when it does not.
long heldPolls(const House& house, long want) {
  return WaitForHeldPolls(house, want, 15s) ? want : -1;
}

}  // namespace

int RunCrashScenario(int n) {
  const std::vector<int> outages = outagesFromEnvironment();
  bench::Say(Sprintf("fleet crash: %d drivers, outages of %zu lengths; load %s", n, outages.size(),
                     bench::LoadAverage().c_str()));
  const auto started = Clock::now();
  // Nine in ten, but at least one: 90 of 100 drivers, and 1 for a single driver, where the
  // division gives 0.
  const int ready = std::max(1, n * 9 / 10);
  auto house = StartHouse(bench::ExecutableDir(), n, std::chrono::seconds(30 + n / 2), ready,
                          /*withState=*/true);
  if (!house) {
    std::fprintf(stderr, "fleet: start: %s\n", house.error().message().c_str());
    return 1;
  }
  House& h = **house;
  bench::Say(Sprintf("%d of %d drivers polling the bus %.1f s after the start (work dir %s)", ready,
                     n, std::chrono::duration<double>(Clock::now() - started).count(),
                     h.workDir.c_str()));

  // One follower serves every outage; while the core is away its polls fail and are retried.
  bench::FeedFollower feed(h.core.httpBase, "");
  // A house at work before the first crash: every light followed a change.
  if (auto l = SetAllAndFollow(h, feed, 42, 10s); l) {
    bench::Say(Sprintf("before the first crash: %ld of %d drivers followed a change",
                       spreadOf(*l).count, n));
  }

  std::vector<OutageRow> rows;
  // Raised with each fan-out (70, 71, 72 for the default outages), so that arrivals of one are not
  // taken for those of the next.
  int value = 70;
  for (const int seconds : outages) {
    OutageRow row;
    row.seconds = seconds;
    row.loadBefore = bench::LoadAverage();
    // Taken before the kill, so the scan after the recovery covers this outage and not the earlier
    // ones.
    const auto marks = LogMarks(h);
    h.core.process.Kill();
    bench::Say(Sprintf("dev_core killed (SIGKILL); away for %d s ...", seconds));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (auto ok = RestartCore(h); !ok) {
      std::fprintf(stderr, "fleet: restart: %s\n", ok.error().message().c_str());
      return 1;
    }
    // Recovery counts from here, after RestartCore has returned, so neither the outage nor the
    // restart itself is included. The wall-clock twin is for the logs, whose times cannot be
    // compared with a steady clock.
    const auto t0 = Clock::now();
    const std::int64_t t0Wall = UnixMsNow();
    auto rec = RecoverAll(h, feed, t0, kRecoveryWait);
    if (!rec) {
      std::fprintf(stderr, "fleet: recovery: %s\n", rec.error().message().c_str());
      return 1;
    }
    row.recovery = spreadOf(*rec);
    std::vector<double> lastLost;
    for (const auto& l : ScanLostReports(h, marks, t0Wall)) {
      // Counts of 2, 0 and 3 make 5 lost reports by 2 drivers.
      row.lostReports += l.count;
      if (l.count > 0) ++row.lostDrivers;
      if (l.lastMs) lastLost.push_back(*l.lastMs);
    }
    if (!lastLost.empty()) {
      row.lostLastP50 = Percentile(lastLost, 50);
      row.lostLastMax = *std::max_element(lastLost.begin(), lastLost.end());
    }

    // The fan-out: nothing desired (so no lookup undoes it), every poll
    // held again, then one message to all.
    if (auto ok = ClearAll(h); !ok) bench::Say("clear: " + ok.error().message());
    // Two of the drivers' 250 ms ticks, time for each to see that nothing is desired any more.
    std::this_thread::sleep_for(500ms);
    // A -1 does not stop the fan-out or fail the row; it only adds a note under the table, as a
    // driver between two polls gets the message later.
    row.pollsHeld = heldPolls(h, n);
    auto fan = BroadcastAndFollow(h, feed, value++, kFanOutWait);
    if (!fan) {
      std::fprintf(stderr, "fleet: fan-out: %s\n", fan.error().message().c_str());
      return 1;
    }
    row.fanout = spreadOf(*fan);
    // No driver is started again, so one that has exited also lowers this figure in all later
    // rows.
    for (const auto& d : h.drivers) row.alive += d.Running() ? 1 : 0;
    row.loadAfter = bench::LoadAverage();
    // The recovery count has to be checked beside the maximum, which is 0 when nobody recovered.
    // The fan-out has no limit of its own beyond kFanOutWait.
    row.met = row.alive == n && row.recovery.count == n && row.recovery.max <= kRecoveryLimitMs &&
              row.fanout.count == n;
    bench::Say(
        Sprintf("outage %d s: %d alive, %ld recovered (max %.0f ms), fan-out %ld of %d; "
                "%d reports lost by %d drivers",
                seconds, row.alive, row.recovery.count, row.recovery.max, row.fanout.count, n,
                row.lostReports, row.lostDrivers));
    rows.push_back(row);
  }

  const auto statuses = StopDrivers(h, 15s);
  // A driver without an exit status does not equal 0 and so is not counted as clean.
  const long clean = std::count(statuses.begin(), statuses.end(), std::optional<int>(0));

  bench::Say("");
  bench::Say(Sprintf("%-7s %-6s %-9s %-27s %-9s %-19s %-14s %-6s %s", "outage", "alive",
                     "recovered", "recovery p50/p99/max ms", "fan-out", "fan-out p50/max ms",
                     "lost reports", "met?", "load before -> after"));
  bool allMet = true;
  for (const auto& r : rows) {
    allMet = allMet && r.met;
    bench::Say(Sprintf(
        "%-7s %-6s %-9s %-27s %-9s %-19s %-14s %-6s %s -> %s", Sprintf("%d s", r.seconds).c_str(),
        Sprintf("%d/%d", r.alive, n).c_str(), Sprintf("%ld/%d", r.recovery.count, n).c_str(),
        Sprintf("%.0f / %.0f / %.0f", r.recovery.p50, r.recovery.p99, r.recovery.max).c_str(),
        Sprintf("%ld/%d", r.fanout.count, n).c_str(),
        Sprintf("%.0f / %.0f", r.fanout.p50, r.fanout.max).c_str(),
        Sprintf("%d (%d drv)", r.lostReports, r.lostDrivers).c_str(), r.met ? "yes" : "NO",
        r.loadBefore.c_str(), r.loadAfter.c_str()));
    if (r.lostDrivers > 0) {
      bench::Say(Sprintf("        last lost report after the restart: p50 %.0f ms, max %.0f ms",
                         r.lostLastP50, r.lostLastMax));
    }
    if (r.pollsHeld < 0)
      bench::Say("        (not every driver held a bus poll before the fan-out)");
  }
  bench::Say(
      Sprintf("restarts of drivers needed: 0 (none restarted); %ld of %d drivers stopped with "
              "status 0",
              clean, n));
  const bool ok = allMet && clean == n;
  bench::Say(ok ? "fleet crash: every target met" : "fleet crash: a target was missed");
  // Copied because `h` refers into the house, which the reset destroys. The directory is removed
  // only after that, and only on success, so a failed run keeps its logs. With `ec` a failed
  // removal neither throws nor changes the exit status.
  const std::string workDir = h.workDir;
  house->reset();
  std::error_code ec;
  if (ok) std::filesystem::remove_all(workDir, ec);
  return ok ? 0 : 1;
}

}  // namespace fleet

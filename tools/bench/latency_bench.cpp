#include "latency_bench.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "core_admin.hpp"
#include "feed_follower.hpp"
#include "text_format.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;
using Clock = std::chrono::steady_clock;
using coreadmin::CoreAdmin;

namespace {

constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kArrivalTimeout{5};
constexpr int kBatch = 200;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

Result<void> setDesired(const CoreAdmin& core, const Rig& rig, const std::string& value) {
  return core.SetDesired(rig.device, value);
}

// Who takes part in a bus path: the process that polls the bus under
// `driverID` and reports telemetry for `device`.
struct Receiver {
  std::string driverID;
  std::string device;
  const ChildProcess* process;
};

Receiver driverOf(const Rig& rig) { return {"light_dimmer", rig.device, &rig.driver}; }
Receiver relayOf(const Rig& rig) { return {rig.relayDriverID, rig.relayDevice, &rig.relay}; }

Result<void> postSet(const CoreAdmin& core, const Receiver& to, double value) {
  return core.PostMessage(Sprintf(R"({"source_driver_id":"bench_panel","target_driver_id":"%s",)"
                                  R"("type":"dimming.set","payload_json":{"value":%g}})",
                                  to.driverID.c_str(), value));
}

// Waits until `count` long polls are held at the bus (the driver's and the
// relay's), so that a message posted next is answered at once rather than at
// the receiver's next poll.
Result<void> waitForHeldPolls(const CoreAdmin& core, long count) {
  const auto deadline = Clock::now() + kArrivalTimeout;
  while (Clock::now() < deadline) {
    if (auto held = core.HeldPolls(); held && *held >= count) return {};
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return Fail(Sprintf("fewer than %ld polls held at the bus", count));
}

// The one-letter state of /proc/PID/stat: 'T' once a SIGSTOP took effect.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

}  // namespace

Result<std::vector<double>> MeasureDesired(Rig& rig, int samples) {
  const CoreAdmin core(rig.httpBase);
  FeedFollower feed(rig.httpBase, rig.device);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> phaseUs(0, static_cast<int>(kTick.count()) * 1000 - 1);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    // Consecutive values differ by one, above the driver's change threshold.
    const double value = 10 + (i % 80);
    std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(rng)));
    const std::size_t from = feed.Count();
    const auto t0 = Clock::now();
    if (auto ok = setDesired(core, rig, Sprintf("%g", value)); !ok) return Fail(ok.error());
    auto seen = feed.WaitFor(from, value, kArrivalTimeout);
    if (!seen) return Fail(Sprintf("no telemetry for desired value %g", value));
    out.push_back(msBetween(t0, seen->second.seen));
  }
  return out;
}

namespace {

// One message to `to` -> its telemetry seen by `feed`, in ms.
Result<double> busSample(const CoreAdmin& core, const Receiver& to, FeedFollower& feed,
                         double value) {
  if (auto ok = waitForHeldPolls(core, 2); !ok) return Fail(ok.error());
  const std::size_t from = feed.Count();
  const auto t0 = Clock::now();
  if (auto ok = postSet(core, to, value); !ok) return Fail(ok.error());
  auto seen = feed.WaitFor(from, value, kArrivalTimeout);
  if (!seen) return Fail(Sprintf("no telemetry from %s for value %g", to.device.c_str(), value));
  return msBetween(t0, seen->second.seen);
}

// One poll reply of 200 messages to `to` -> the last of its telemetry, in
// the core's whole milliseconds.
Result<double> batchRun(const CoreAdmin& core, Rig& rig, const Receiver& to, int run) {
  if (auto ok = waitForHeldPolls(core, 2); !ok) return Fail(ok.error());
  auto before = ReadJournal(rig.httpBase, to.device, 0, /*newestOnly=*/true);
  if (!before) return Fail(before.error());
  // With the receiver stopped, a first message answers its held poll; the
  // batch then waits on the bus and comes whole in the reply to the poll
  // that follows once the receiver handled the first message.
  const pid_t pid = to.process->Pid();
  to.process->Signal(SIGSTOP);
  while (processState(pid) != 'T') std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double primer = 1 + run % 2;
  if (auto ok = postSet(core, to, primer); !ok) return Fail(ok.error());
  // Time for the core to write that reply before the batch is posted.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < kBatch; ++i) {
    if (auto ok = postSet(core, to, 50 + i * 0.25); !ok) return Fail(ok.error());
  }
  to.process->Signal(SIGCONT);
  // The journal is read only once the receiver is done, and its own stamps
  // (whole milliseconds, fine at this scale) time the batch.
  std::vector<Arrival> seen;
  std::int64_t after = before->lastSeq;
  const auto deadline = Clock::now() + kArrivalTimeout;
  while (seen.size() < kBatch + 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto page = ReadJournal(rig.httpBase, to.device, after);
    if (!page) return Fail(page.error());
    seen.insert(seen.end(), page->entries.begin(), page->entries.end());
    after = page->lastSeq;
  }
  if (seen.size() != kBatch + 1) {
    return Fail(Sprintf("expected %d telemetry entries from %s, got %zu", kBatch + 1,
                        to.device.c_str(), seen.size()));
  }
  if (seen.front().value != primer || seen.back().value != 50 + (kBatch - 1) * 0.25) {
    return Fail(Sprintf("unexpected telemetry values %g .. %g from %s", seen.front().value,
                        seen.back().value, to.device.c_str()));
  }
  return static_cast<double>(seen.back().receivedUnixMs - seen.front().receivedUnixMs);
}

}  // namespace

Result<BusFigures> MeasureBus(Rig& rig, int samples) {
  const CoreAdmin core(rig.httpBase);
  // Without a desired value the driver's ticks change nothing, so every
  // telemetry seen comes from a message.
  if (auto ok = setDesired(core, rig, "null"); !ok) return Fail(ok.error());
  std::this_thread::sleep_for(2 * kTick);
  const Receiver driver = driverOf(rig);
  const Receiver relay = relayOf(rig);
  FeedFollower driverFeed(rig.httpBase, driver.device);
  FeedFollower relayFeed(rig.httpBase, relay.device);
  BusFigures out;
  for (int i = 0; i < samples; ++i) {
    const double value = 20 + (i % 60);
    // Each pair runs in either order, so neither side always goes first.
    const bool driverFirst = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool isDriver = (k == 0) == driverFirst;
      auto ms =
          busSample(core, isDriver ? driver : relay, isDriver ? driverFeed : relayFeed, value);
      if (!ms) return Fail(ms.error());
      (isDriver ? out.driver : out.relay).push_back(*ms);
    }
  }
  return out;
}

Result<BatchFigures> MeasureBatch(Rig& rig, int runs, BareGrpc& bare) {
  const CoreAdmin core(rig.httpBase);
  if (auto ok = setDesired(core, rig, "null"); !ok) return Fail(ok.error());
  const Receiver driver = driverOf(rig);
  const Receiver relay = relayOf(rig);
  BatchFigures out;
  for (int run = 0; run < runs; ++run) {
    auto d = batchRun(core, rig, driver, run);
    if (!d) return Fail(d.error());
    out.driver.push_back(*d);
    auto r = batchRun(core, rig, relay, run);
    if (!r) return Fail(r.error());
    out.relay.push_back(*r);
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (auto ms = bare.UnaryMs(i * 0.25); !ms) return Fail(ms.error());
    }
    out.bare.push_back(msBetween(t0, Clock::now()));
  }
  return out;
}

}  // namespace bench

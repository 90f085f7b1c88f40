#include "latency_bench.hpp"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "curl_session.hpp"
#include "feed_follower.hpp"
#include "text_format.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kTick{250};
constexpr std::chrono::seconds kArrivalTimeout{5};
constexpr int kBatch = 200;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string deviceURL(const Rig& rig) { return rig.httpBase + "/v1/devices?id=" + rig.device; }

Result<void> setDesired(CurlSession& http, const Rig& rig, const std::string& value) {
  auto r = http.Request("PUT", deviceURL(rig), R"({"brightness":)" + value + "}");
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(Sprintf("PUT desired: status %ld", r->status));
  return {};
}

Result<void> postSet(CurlSession& http, const Rig& rig, double value) {
  const std::string body = Sprintf(
      R"({"source_driver_id":"bench_panel","target_driver_id":"light_dimmer",)"
      R"("type":"dimming.set","payload_json":{"value":%g}})",
      value);
  auto r = http.Request("POST", rig.httpBase + "/v1/driver-messages", body);
  if (!r) return Fail(r.error());
  if (r->status != 200) return Fail(Sprintf("POST message: status %ld", r->status));
  return {};
}

// Waits until the driver's long poll is held at the bus, so that a message
// posted next is answered to it at once rather than at its next poll.
Result<void> waitForHeldPoll(CurlSession& http, const Rig& rig) {
  const auto deadline = Clock::now() + kArrivalTimeout;
  while (Clock::now() < deadline) {
    auto r = http.Request("GET", rig.httpBase + "/dev/bus");
    if (r && r->status == 200 && r->body.find("\"held_polls\":0") == std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return Fail("the driver's poll is not held at the bus");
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
  CurlSession http;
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
    if (auto ok = setDesired(http, rig, Sprintf("%g", value)); !ok) return Fail(ok.error());
    auto seen = feed.WaitFor(from, value, kArrivalTimeout);
    if (!seen) return Fail(Sprintf("no telemetry for desired value %g", value));
    out.push_back(msBetween(t0, seen->second.seen));
  }
  return out;
}

Result<std::vector<double>> MeasureBus(Rig& rig, int samples) {
  CurlSession http;
  // Without a desired value the driver's ticks change nothing, so every
  // telemetry seen comes from a message.
  if (auto ok = setDesired(http, rig, "null"); !ok) return Fail(ok.error());
  std::this_thread::sleep_for(2 * kTick);
  FeedFollower feed(rig.httpBase, rig.device);
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const double value = 20 + (i % 60);
    if (auto ok = waitForHeldPoll(http, rig); !ok) return Fail(ok.error());
    const std::size_t from = feed.Count();
    const auto t0 = Clock::now();
    if (auto ok = postSet(http, rig, value); !ok) return Fail(ok.error());
    auto seen = feed.WaitFor(from, value, kArrivalTimeout);
    if (!seen) return Fail(Sprintf("no telemetry for message value %g", value));
    out.push_back(msBetween(t0, seen->second.seen));
  }
  return out;
}

Result<std::vector<double>> MeasureBatch(Rig& rig, int runs) {
  CurlSession http;
  if (auto ok = setDesired(http, rig, "null"); !ok) return Fail(ok.error());
  std::vector<double> out;
  for (int run = 0; run < runs; ++run) {
    if (auto ok = waitForHeldPoll(http, rig); !ok) return Fail(ok.error());
    auto before = ReadJournal(rig.httpBase, rig.device, 0, /*newestOnly=*/true);
    if (!before) return Fail(before.error());
    // With the driver stopped, a first message answers its held poll; the
    // batch then waits on the bus and comes whole in the reply to the poll
    // that follows once the driver handled the first message.
    rig.driver.Signal(SIGSTOP);
    while (processState(rig.driver.pid()) != 'T') {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double primer = 1 + run % 2;
    if (auto ok = postSet(http, rig, primer); !ok) return Fail(ok.error());
    // Time for the core to write that reply before the batch is posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < kBatch; ++i) {
      if (auto ok = postSet(http, rig, 50 + i * 0.25); !ok) return Fail(ok.error());
    }
    rig.driver.Signal(SIGCONT);
    // The journal is read only once the driver is done, and its own stamps
    // (whole milliseconds, fine at this scale) time the batch.
    std::vector<Arrival> seen;
    std::int64_t after = before->lastSeq;
    const auto deadline = Clock::now() + kArrivalTimeout;
    while (seen.size() < kBatch + 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto page = ReadJournal(rig.httpBase, rig.device, after);
      if (!page) return Fail(page.error());
      seen.insert(seen.end(), page->entries.begin(), page->entries.end());
      after = page->lastSeq;
    }
    if (seen.size() != kBatch + 1) {
      return Fail(Sprintf("expected %d telemetry entries, got %zu", kBatch + 1, seen.size()));
    }
    if (seen.front().value != primer || seen.back().value != 50 + (kBatch - 1) * 0.25) {
      return Fail(Sprintf("unexpected telemetry values %g .. %g", seen.front().value,
                          seen.back().value));
    }
    out.push_back(static_cast<double>(seen.back().receivedUnixMs - seen.front().receivedUnixMs));
  }
  return out;
}

}  // namespace bench

// process_bench: whole-process benchmarks of the real light dimmer driver
// against dev_core. Every figure is printed beside a floor measured in the
// same run on the same machine, with their ratio and the target.
//
// Order: the idle window first (nothing else may run while CPU time is
// counted), memory at its end, then the timed paths and the bare floors.
// The bus paths are timed through the driver and through a bare relay in
// turn, and the 200-message runs alternate with 200 bare calls, so that a
// figure and its floor see the same load of a shared machine.
#include <cstdio>
#include <filesystem>
#include <string>

#include "bare_floors.hpp"
#include "idle_bench.hpp"
#include "latency_bench.hpp"
#include "options.hpp"
#include "report.hpp"
#include "rig.hpp"
#include "stats.hpp"
#include "text_format.hpp"
#include "tls_rig.hpp"

namespace {

using bench::Percentile;

// Must equal the tick assumed in latency_bench.cpp, where changes are spread evenly over 250 ms. A
// change then waits between 0 and 250 ms for the next tick, which gives the desired-value floors:
// 125 ms for the median, 250 ms for p99.
constexpr double kTickMs = 250;
constexpr double kTickSlackMs = 5;

// Returns 1 so that main can return the call itself. `rig` is null only when the rig never
// started; later failures name the work directory, which is still there because an early return
// skips its removal at the end of main.
int fail(const std::string& what, const driversdk::Error& e, const bench::Rig* rig) {
  std::fprintf(stderr, "process_bench: %s: %s\n", what.c_str(), e.message().c_str());
  if (rig != nullptr) std::fprintf(stderr, "process_bench: logs in %s\n", rig->workDir.c_str());
  return 1;
}

// The kernel's kB are units of 1024 bytes, so 1536 becomes 1.5 MiB.
double mib(long kb) { return static_cast<double>(kb) / 1024.0; }

}  // namespace

// Any step that fails ends the run with status 1 before a table is printed. A missed target is not
// a failure: it is recorded in its row and the status stays 0.
int main() {
  const bench::Options opt = bench::OptionsFromEnvironment();
  bench::Say(bench::Sprintf(
      "process_bench: idle window %d s, %d desired samples, %d bus samples, "
      "%d batch runs, %d floor samples",
      opt.idleSeconds, opt.desiredSamples, opt.busSamples, opt.batchRuns, opt.floorSamples));

  auto rig = bench::StartRig(bench::ExecutableDir());
  if (!rig) return fail("start", rig.error(), nullptr);
  // Refers into the object that `rig` owns, so it must not be used after the reset at the end.
  bench::Rig& r = **rig;
  bench::Say(bench::Sprintf("dev_core grpc=%s http=%s; driver pid %d", r.grpcAddr.c_str(),
                            r.httpBase.c_str(), static_cast<int>(r.driver.Pid())));

  // Stays null without BENCH_TLS=1. That null reaches MeasureIdle, which then times no https
  // drivers, and later leaves out the group 6 rows.
  std::unique_ptr<bench::TlsRig> tls;
  if (opt.https) {
    auto started = bench::StartTlsRig(r);
    if (!started) return fail("https", started.error(), &r);
    tls = std::move(*started);
    bench::Say(
        bench::Sprintf("https: dev_core %s; drivers trusting its CA through a hashed directory "
                       "and through the whole bundle",
                       tls->httpsBase.c_str()));
  }

  bench::Say(bench::Sprintf("idle: %d s ...", opt.idleSeconds));
  auto idle = bench::MeasureIdle(r, opt.idleSeconds, tls.get());
  if (!idle) return fail("idle", idle.error(), &r);

  bench::Say("desired value -> telemetry ...");
  auto desired = bench::MeasureDesired(r, opt.desiredSamples);
  if (!desired) return fail("desired", desired.error(), &r);

  // Started only now, so that the relay takes no CPU time during the idle window. The bus and
  // batch measurements need it: both wait until two polls are held, the driver's and the relay's,
  // and would time out with one.
  if (auto ok = bench::StartRelay(r); !ok) return fail("relay", ok.error(), &r);
  bench::Say("bus message -> telemetry (driver and relay in turn) ...");
  auto bus = bench::MeasureBus(r, opt.busSamples);
  if (!bus) return fail("bus", bus.error(), &r);

  // Connected once, ahead of the runs, so that the setup is not part of the timed 200 calls.
  auto bareGrpc = bench::BareGrpc::Connect(r.grpcAddr, std::string(bench::kFloorDevice));
  if (!bareGrpc) return fail("floors", bareGrpc.error(), &r);
  bench::Say(
      "poll reply of 200 messages -> 200 telemetry calls (driver, relay, 200 bare calls) ...");
  auto batch = bench::MeasureBatch(r, opt.batchRuns, **bareGrpc);
  if (!batch) return fail("batch", batch.error(), &r);

  bench::Say("bare floors ...");
  auto bare = bench::MeasureBareFloors(r.grpcAddr, r.httpBase, opt.floorSamples);
  if (!bare) return fail("floors", bare.error(), &r);

  const double unary50 = Percentile(bare->unaryMs, 50);
  const double unary99 = Percentile(bare->unaryMs, 99);
  const double http50 = Percentile(bare->roundTripMs, 50);
  const double http99 = Percentile(bare->roundTripMs, 99);
  bench::Say(
      bench::Sprintf("bare unary call p50 %.3f ms p99 %.3f ms; bare HTTP round trip p50 "
                     "%.3f ms p99 %.3f ms",
                     unary50, unary99, http50, http99));
  double desiredSum = 0;
  for (double v : *desired) desiredSum += v;
  // The division is sound because the sample count is at least 1: zero and negative settings are
  // rejected when the options are read.
  bench::Say(bench::Sprintf("desired -> telemetry mean %.1f ms (floor: half a tick, %.0f ms)",
                            desiredSum / static_cast<double>(desired->size()), kTickMs / 2));
  // `format` must take exactly one double and begin with a blank, which separates the values. The
  // driver and relay times come from whole-millisecond journal stamps and get no decimals; the
  // bare calls are timed with the steady clock and get one.
  auto runs = [](const std::vector<double>& v, const char* format) {
    std::string out;
    for (double x : v) out += bench::Sprintf(format, x);
    return out;
  };
  bench::Say("200 messages -> last telemetry, per run (ms): driver" + runs(batch->driver, " %.0f") +
             "; relay" + runs(batch->relay, " %.0f") + "; 200 bare calls" +
             runs(batch->bare, " %.1f"));
  bench::Say(
      bench::Sprintf("private memory with one copy of each running: driver %.2f MiB, gRPC "
                     "client %.2f MiB, gRPC client + libcurl %.2f MiB",
                     mib(idle->driverAlonePrivateKb), mib(idle->floorAlonePrivateKb),
                     mib(idle->grpcCurlAlonePrivateKb)));
  bench::Say("");

  std::vector<bench::Row> rows;
  rows.push_back(bench::InfoRow("1 desired -> telemetry p50 (half tick)", Percentile(*desired, 50),
                                kTickMs / 2, "ms"));
  // The target is set by hand because the allowance is a fixed time rather than a ratio: with a
  // 250 ms floor, 254 ms meets it and 256 ms does not.
  bench::Row p99 = bench::InfoRow("1 desired -> telemetry p99 (one tick)", Percentile(*desired, 99),
                                  kTickMs, "ms");
  p99.target = bench::Sprintf("<= floor+%.0fms", kTickSlackMs);
  p99.met = p99.measured <= kTickMs + kTickSlackMs;
  rows.push_back(p99);
  // A message needs at least an HTTP exchange to deliver it and a unary call to report it, so the
  // floor is their sum: 0.3 ms and 0.2 ms would give 0.5 ms.
  rows.push_back(bench::RatioRow("2 bus msg -> telemetry p50 (unary+HTTP)",
                                 Percentile(bus->driver, 50), unary50 + http50, "ms", 1.5));
  rows.push_back(bench::RatioRow("2 bus msg -> telemetry p99 (unary+HTTP)",
                                 Percentile(bus->driver, 99), unary99 + http99, "ms", 1.5));
  // The relay's path runs through the same bus and journal, so the core's own share is in both
  // figures and the ratio shows what the driver adds.
  rows.push_back(bench::RatioRow("2 bus msg -> telemetry p50 (relay)", Percentile(bus->driver, 50),
                                 Percentile(bus->relay, 50), "ms", 1.5));
  rows.push_back(bench::RatioRow("2 bus msg -> telemetry p99 (relay)", Percentile(bus->driver, 99),
                                 Percentile(bus->relay, 99), "ms", 1.5));
  // The driver's time starts at the telemetry of the message sent ahead of the batch, so it
  // includes fetching the 200 messages, while the floor holds only the 200 calls.
  rows.push_back(bench::RatioRow("3 200-msg reply -> last telemetry p50",
                                 Percentile(batch->driver, 50), Percentile(batch->bare, 50), "ms",
                                 1.5));
  rows.push_back(bench::RatioRow("3 200-msg reply p50 (relay)", Percentile(batch->driver, 50),
                                 Percentile(batch->relay, 50), "ms", 1.5));
  rows.push_back(bench::RatioRow("4 idle CPU per minute (socket GETs + gRPC)",
                                 idle->driverCpuPerMinute, idle->socketGrpcCpuPerMinute, "s", 1.3));
  // Four GETs a second match one per 250 ms tick. This floor has no gRPC connection; the next
  // row's floor adds one.
  rows.push_back(bench::RatioRow("4 idle CPU per minute (curl 4 GET/s)", idle->driverCpuPerMinute,
                                 idle->floorCpuPerMinute, "s", 1.5));
  rows.push_back(bench::RatioRow("4 idle CPU per minute (gRPC client + curl)",
                                 idle->driverCpuPerMinute, idle->grpcCurlCpuPerMinute, "s", 1.5));
  // Resident size counts shared pages in full and proportional size depends on how many processes
  // share them, so neither gets a target.
  rows.push_back(bench::InfoRow("5 resident (gRPC client, connected)",
                                mib(idle->driverMemory.rss_kb), mib(idle->floorMemory.rss_kb),
                                "MiB"));
  rows.push_back(bench::InfoRow("5 proportional", mib(idle->driverMemory.pss_kb),
                                mib(idle->floorMemory.pss_kb), "MiB"));
  // Read while a second copy of each program runs, so code pages shared by the copies no longer
  // count.
  rows.push_back(bench::RatioRow("5 private (cost of one more light)",
                                 mib(idle->driverMemory.private_kb),
                                 mib(idle->floorMemory.private_kb), "MiB", 1.3));
  rows.push_back(bench::RatioRow("5 private (gRPC client + libcurl)",
                                 mib(idle->driverMemory.private_kb),
                                 mib(idle->grpcCurlMemory.private_kb), "MiB", 1.3));
  if (tls) {
    const auto& dir = idle->httpsDir;
    const auto& bundle = idle->httpsBundle;
    // In this group the http driver is the floor, so the figures show what https adds to the same
    // driver.
    rows.push_back(bench::RatioRow("6 https idle CPU per minute (http driver)", dir.cpuPerMinute,
                                   idle->driverCpuPerMinute, "s", 1.3));
    rows.push_back(bench::InfoRow("6 https + bundle file idle CPU per minute (http driver)",
                                  bundle.cpuPerMinute, idle->driverCpuPerMinute, "s"));
    // Another fixed allowance: beside an http driver with 6.0 MiB private, the https driver may
    // have up to 6.5 MiB.
    bench::Row mem = bench::InfoRow("6 https private (http driver)", mib(dir.memory.private_kb),
                                    mib(idle->driverMemory.private_kb), "MiB");
    mem.target = "<= floor+0.5MiB";
    mem.met = mem.measured <= mem.floor + 0.5;
    rows.push_back(mem);
    rows.push_back(bench::InfoRow("6 https + bundle file private (http driver)",
                                  mib(bundle.memory.private_kb), mib(idle->driverMemory.private_kb),
                                  "MiB"));
  }
  bench::PrintTable(rows);

  // The logs are only worth keeping when something failed.
  std::error_code ec;
  // Copied first, because the reset destroys the rig that holds the string.
  const std::string workDir = r.workDir;
  rig->reset();
  // With the error code passed in, a failed removal does not throw and leaves the exit status at
  // 0.
  std::filesystem::remove_all(workDir, ec);
  return 0;
}

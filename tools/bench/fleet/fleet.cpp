// fleet: a house of lights on one dev_core. Starts dev_core and N real
// drivers (FLEET_DRIVERS, 100) and prints one table: how fast all of them
// follow a change of every device and one message to all, what they cost
// idle (CPU, memory, threads) and dev_core's own CPU, each beside floors run
// in the same run: N bare-socket loops making the driver's 4 keep-alive GETs
// a second plus N idle connected gRPC clients (the least this design can
// cost), and N libcurl loops making the same GETs.
//
// FLEET_ROUNDS (5) changes and messages are timed; FLEET_IDLE_SECONDS (30)
// is each idle window; FLEET_LOOKUPS (1000) device lookups are timed while
// the drivers run. FLEET_FAULT=crash runs the house through crashes of its
// core instead (crash.hpp). FLEET_TLS=1 adds a second house as large whose
// core serves https (a CA made for the run) and sets its drivers' idle CPU
// and memory beside the http house's, from the same window. Run by
// `make fleet`, never by CTest.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core_admin.hpp"
#include "crash.hpp"
#include "house.hpp"
#include "proc_stats.hpp"
#include "report.hpp"
#include "stats.hpp"
#include "testkit/tls.hpp"
#include "text_format.hpp"

namespace {

using bench::Percentile;
using bench::Sprintf;
using driversdk::Fail;
using driversdk::Result;
using testkit::ChildProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kTickMs = 250;
constexpr auto kFollowTimeout = 5s;
constexpr auto kSettle = 3s;

int fromEnvironment(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double mib(double kb) { return kb / 1024.0; }

struct Samples {
  std::vector<double> ms;
  long followed = 0;
  long expected = 0;
};

void add(Samples& s, const fleet::Latencies& l) {
  s.expected += static_cast<long>(l.size());
  for (const auto& v : l) {
    if (v) {
      s.ms.push_back(*v);
      ++s.followed;
    }
  }
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// gRPC's timer thread, by its name.
constexpr std::string_view kGrpcTimerThread = "grpc_global_tim";

// CPU seconds per minute of each process over one window: of all its
// threads, and of gRPC's timer thread alone.
struct IdleCpu {
  std::vector<double> all;
  std::vector<double> grpcTimer;
};

Result<IdleCpu> cpuPerMinute(const std::vector<pid_t>& pids, int seconds) {
  const auto read = [&pids](std::vector<double>& all, std::vector<double>& timer) -> Result<void> {
    for (pid_t p : pids) {
      auto c = bench::CpuSeconds(p);
      if (!c) return Fail(c.error());
      all.push_back(*c);
      // 0 where the kernel keeps no run times of threads.
      timer.push_back(bench::ThreadCpuSeconds(p, kGrpcTimerThread).value_or(0.0));
    }
    return {};
  };
  IdleCpu start;
  if (auto ok = read(start.all, start.grpcTimer); !ok) return Fail(ok.error());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double minutes = std::chrono::duration<double>(Clock::now() - t0).count() / 60.0;
  IdleCpu out;
  if (auto ok = read(out.all, out.grpcTimer); !ok) return Fail(ok.error());
  for (std::size_t i = 0; i < pids.size(); ++i) {
    out.all[i] = (out.all[i] - start.all[i]) / minutes;
    out.grpcTimer[i] = (out.grpcTimer[i] - start.grpcTimer[i]) / minutes;
  }
  return out;
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

struct MemoryMeans {
  double rss = 0, pss = 0, priv = 0, threads = 0;
};

long threadCount(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

Result<MemoryMeans> memoryOf(const std::vector<pid_t>& pids) {
  MemoryMeans m;
  for (pid_t p : pids) {
    auto f = bench::Memory(p);
    if (!f) return Fail(f.error());
    m.rss += static_cast<double>(f->rss_kb);
    m.pss += static_cast<double>(f->pss_kb);
    m.priv += static_cast<double>(f->private_kb);
    m.threads += static_cast<double>(threadCount(p));
  }
  const double n = static_cast<double>(std::max<std::size_t>(pids.size(), 1));
  m.rss /= n;
  m.pss /= n;
  m.priv /= n;
  m.threads /= n;
  return m;
}

// Timed lookups of the drivers' own records over one keep-alive connection,
// one every 5 ms, while the drivers run.
Result<std::vector<double>> timeLookups(const fleet::House& house, int count) {
  const coreadmin::CoreAdmin core(house.core.httpBase);
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto& device = house.devices[static_cast<std::size_t>(i) % house.devices.size()];
    const auto t0 = Clock::now();
    auto r = core.Request("GET", "/v1/devices?id=" + device);
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(Sprintf("lookup: status %ld", r->status));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(5ms);
  }
  return ms;
}

struct Floors {
  std::vector<ChildProcess> socket, grpc, curl;
};

Result<Floors> startFloors(const fleet::House& house) {
  Floors f;
  const std::string base = house.core.httpBase;  // http://127.0.0.1:PORT
  const auto colon = base.rfind(':');
  const std::string host = base.substr(7, colon - 7);
  const std::string port = base.substr(colon + 1);
  for (std::size_t i = 0; i < house.devices.size(); ++i) {
    const std::string path = "/v1/devices?id=" + house.devices[i];
    const std::string log = house.workDir + Sprintf("/floor-%04zu", i);
    auto s = bench::StartLogged({house.binDir + "/bench_floor_socket_idle", host, port, path}, {},
                                log + "-socket.log");
    auto g = bench::StartLogged({house.binDir + "/bench_floor_grpc_idle", house.core.grpcAddr}, {},
                                log + "-grpc.log");
    auto c = bench::StartLogged({house.binDir + "/bench_floor_curl_idle", base + path}, {},
                                log + "-curl.log");
    if (!s) return Fail(s.error());
    if (!g) return Fail(g.error());
    if (!c) return Fail(c.error());
    f.socket.push_back(std::move(*s));
    f.grpc.push_back(std::move(*g));
    f.curl.push_back(std::move(*c));
  }
  for (const auto& g : f.grpc) {
    if (auto line = bench::WaitForLine(g, "connected", 30s); !line) return Fail(line.error());
  }
  return f;
}

std::vector<pid_t> pidsOf(const std::vector<ChildProcess>& ps) {
  std::vector<pid_t> out;
  for (const auto& p : ps) out.push_back(p.Pid());
  return out;
}

int fail(const std::string& what, const driversdk::Error& e) {
  std::fprintf(stderr, "fleet: %s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

}  // namespace

int main() {
  const int n = fromEnvironment("FLEET_DRIVERS", 100);
  if (const char* fault = std::getenv("FLEET_FAULT"); fault != nullptr && *fault != '\0') {
    if (std::string_view(fault) == "crash") return fleet::RunCrashScenario(n);
    std::fprintf(stderr, "fleet: unknown FLEET_FAULT \"%s\" (crash)\n", fault);
    return 2;
  }
  const int rounds = fromEnvironment("FLEET_ROUNDS", 5);
  const int idleSeconds = fromEnvironment("FLEET_IDLE_SECONDS", 30);
  const int lookups = fromEnvironment("FLEET_LOOKUPS", 1000);
  const char* tlsSetting = std::getenv("FLEET_TLS");
  const bool withTls = tlsSetting != nullptr && std::string_view(tlsSetting) == "1";
  const std::string loadBefore = bench::LoadAverage();
  bench::Say(
      Sprintf("fleet: %d drivers, %d rounds, idle windows of %d s, %d lookups; %ld CPUs; load %s",
              n, rounds, idleSeconds, lookups, sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str()));

  const auto started = Clock::now();
  // On a busy machine a few drivers are always between two polls (one
  // that failed waits 750 ms): nine in ten polling is a running house. Those
  // that do not follow are counted in the table.
  const int ready = std::max(1, n * 9 / 10);
  auto house =
      fleet::StartHouse(bench::ExecutableDir(), n, std::chrono::seconds(30 + n / 2), ready);
  if (!house) return fail("start", house.error());
  fleet::House& h = **house;
  bench::Say(Sprintf("%d of %d drivers polling the bus %.1f s after the start", ready, n,
                     std::chrono::duration<double>(Clock::now() - started).count()));

  Samples follow, fanout;
  std::vector<double> lookupMs;
  {
    bench::FeedFollower feed(h.core.httpBase, "");
    for (int r = 0; r < rounds; ++r) {
      auto l = fleet::SetAllAndFollow(h, feed, 20 + r, kFollowTimeout);
      if (!l) return fail("follow", l.error());
      add(follow, *l);
    }
    bench::Say("follow: done");
    if (auto ok = fleet::ClearAll(h); !ok) return fail("clear", ok.error());
    // Two ticks: every driver has seen that nothing is desired any more.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(2 * kTickMs)));
    for (int r = 0; r < rounds; ++r) {
      // A driver whose poll is not held yet gets the message with its next
      // poll; its latency says so.
      if (auto ok = fleet::WaitForHeldPolls(h, ready, 10s); !ok)
        bench::Say("fan-out: " + ok.error().message());
      auto l = fleet::BroadcastAndFollow(h, feed, 60 + r, kFollowTimeout);
      if (!l) return fail("fan-out", l.error());
      add(fanout, *l);
    }
    bench::Say("fan-out: done");
    auto ms = timeLookups(h, lookups);
    if (!ms) return fail("lookups", ms.error());
    lookupMs = std::move(*ms);
  }

  // The https house, for the same idle window: its own core, a CA made for
  // the run (this process trusts it too, for its requests to that core).
  std::unique_ptr<testkit::TestPki> pki;
  std::unique_ptr<fleet::House> httpsHouse;
  Samples httpsFollow;
  if (withTls) {
    auto made = testkit::TestPki::Create();
    if (!made) return fail("https", made.error());
    pki = std::move(*made);
    auto cert = pki->Issue("core", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    if (!cert) return fail("https", cert.error());
    ::setenv("SSL_CERT_FILE", pki->CaFile().c_str(), 1);
    const fleet::HouseTls tls{cert->cert, cert->key, pki->CaFile()};
    auto secondHouse = fleet::StartHouse(bench::ExecutableDir(), n,
                                         std::chrono::seconds(30 + n / 2), ready, false, {}, &tls);
    if (!secondHouse) return fail("https house", secondHouse.error());
    httpsHouse = std::move(*secondHouse);
    bench::FeedFollower feed(httpsHouse->core.httpBase, "");
    auto l = fleet::SetAllAndFollow(*httpsHouse, feed, 33, kFollowTimeout);
    if (!l) return fail("https follow", l.error());
    add(httpsFollow, *l);
    bench::Say(Sprintf("https house: %ld of %ld drivers followed one change", httpsFollow.followed,
                       httpsFollow.expected));
  }

  // Idle: the drivers alone (and dev_core serving them), then beside the floors.
  std::this_thread::sleep_for(kSettle);
  // A driver that gave up at its start (no gRPC connection in time on a
  // busy machine) is left out of the idle figures.
  std::vector<pid_t> drivers;
  for (auto& d : h.drivers) {
    if (d.Running()) drivers.push_back(d.Pid());
  }
  const int m = static_cast<int>(drivers.size());
  bench::Say(Sprintf("%d of %d drivers running", m, n));
  std::vector<pid_t> httpsDrivers;
  if (httpsHouse) {
    for (auto& d : httpsHouse->drivers) {
      if (d.Running()) httpsDrivers.push_back(d.Pid());
    }
  }
  std::vector<pid_t> alone = drivers;
  alone.push_back(h.core.process.Pid());
  alone.insert(alone.end(), httpsDrivers.begin(), httpsDrivers.end());
  bench::Say(Sprintf("idle, drivers alone: %d s ...", idleSeconds));
  auto windowAlone = cpuPerMinute(alone, idleSeconds);
  if (!windowAlone) return fail("idle", windowAlone.error());
  std::vector<double>& cpuAlone = windowAlone->all;
  const std::vector<double> httpsCpu(cpuAlone.begin() + m + 1, cpuAlone.end());
  cpuAlone.resize(static_cast<std::size_t>(m) + 1);
  const double coreCpu = cpuAlone.back();
  cpuAlone.pop_back();
  auto driverMemory = memoryOf(drivers);
  if (!driverMemory) return fail("memory", driverMemory.error());
  MemoryMeans httpsMemory;
  long httpsClean = 0;
  if (httpsHouse) {
    auto mem = memoryOf(httpsDrivers);
    if (!mem) return fail("memory", mem.error());
    httpsMemory = *mem;
    const auto statuses = fleet::StopDrivers(*httpsHouse, 15s);
    httpsClean = std::count(statuses.begin(), statuses.end(), std::optional<int>(0));
    httpsHouse.reset();
  }

  bench::Say(Sprintf("starting %d x 3 floor programs ...", n));
  auto floors = startFloors(h);
  if (!floors) return fail("floors", floors.error());
  std::this_thread::sleep_for(kSettle);
  std::vector<pid_t> all = drivers;
  for (const auto* group : {&floors->socket, &floors->grpc, &floors->curl}) {
    for (pid_t p : pidsOf(*group)) all.push_back(p);
  }
  bench::Say(Sprintf("idle, drivers beside the floors: %d s ...", idleSeconds));
  auto window = cpuPerMinute(all, idleSeconds);
  if (!window) return fail("idle", window.error());
  // The drivers first, then n of each floor.
  const auto slice = [&](const std::vector<double>& of, int k) {
    const auto first = of.begin() + (k == 0 ? 0 : m + (k - 1) * n);
    return std::vector<double>(first, first + (k == 0 ? m : n));
  };
  const double driverCpu = mean(slice(window->all, 0));
  const double socketCpu = mean(slice(window->all, 1));
  const double grpcCpu = mean(slice(window->all, 2));
  const double curlCpu = mean(slice(window->all, 3));
  const double driverTimerCpu = mean(slice(window->grpcTimer, 0));
  const double grpcTimerCpu = mean(slice(window->grpcTimer, 2));
  auto grpcMemory = memoryOf(pidsOf(floors->grpc));
  if (!grpcMemory) return fail("memory", grpcMemory.error());
  const std::string loadAfter = bench::LoadAverage();

  bench::Say("");
  bench::Say(Sprintf("follow: %ld of %ld changes followed; fan-out: %ld of %ld messages followed",
                     follow.followed, follow.expected, fanout.followed, fanout.expected));
  bench::Say(Sprintf("load average (1, 5, 15 min): %s at the start, %s at the end",
                     loadBefore.c_str(), loadAfter.c_str()));
  std::vector<bench::Row> rows;
  rows.push_back(bench::InfoRow("follow p50 (floor: half a tick)", Percentile(follow.ms, 50),
                                kTickMs / 2, "ms"));
  bench::Row p99 =
      bench::InfoRow("follow p99 (floor: one tick)", Percentile(follow.ms, 99), kTickMs, "ms");
  p99.target = "<= 260 ms";
  p99.met = follow.followed == follow.expected && p99.measured <= 260;
  rows.push_back(p99);
  rows.push_back(bench::InfoRow("follow max", maxOf(follow.ms), kTickMs, "ms"));
  rows.push_back(bench::InfoRow("fan-out p50", Percentile(fanout.ms, 50), 0, "ms"));
  rows.push_back(bench::InfoRow("fan-out p99", Percentile(fanout.ms, 99), 0, "ms"));
  rows.push_back(bench::InfoRow("fan-out max", maxOf(fanout.ms), 0, "ms"));
  bench::Row lookup =
      bench::InfoRow("lookup p99 while the drivers run", Percentile(lookupMs, 99), 0, "ms");
  lookup.target = "<= 5 ms";
  lookup.met = lookup.measured <= 5;
  rows.push_back(
      bench::InfoRow("lookup p50 while the drivers run", Percentile(lookupMs, 50), 0, "ms"));
  rows.push_back(lookup);
  rows.push_back(
      bench::InfoRow("idle CPU per driver, alone", mean(cpuAlone), socketCpu + grpcCpu, "s/m"));
  rows.push_back(bench::RatioRow("idle CPU per driver (socket+gRPC floor)", driverCpu,
                                 socketCpu + grpcCpu, "s/m", 1.1));
  rows.push_back(bench::InfoRow("idle CPU per driver (libcurl loop)", driverCpu, curlCpu, "s/m"));
  rows.push_back(bench::InfoRow("gRPC timer thread per driver (bare client)", driverTimerCpu,
                                grpcTimerCpu, "s/m"));
  rows.push_back(bench::InfoRow("idle CPU, all drivers (% of a core)",
                                100 * m * mean(cpuAlone) / 60, 100 * n * (socketCpu + grpcCpu) / 60,
                                "%"));
  rows.push_back(bench::InfoRow("idle CPU, dev_core (% of a core)", 100 * coreCpu / 60, 0, "%"));
  rows.push_back(bench::InfoRow("resident per driver (gRPC client)", mib(driverMemory->rss),
                                mib(grpcMemory->rss), "MiB"));
  rows.push_back(bench::InfoRow("proportional per driver", mib(driverMemory->pss),
                                mib(grpcMemory->pss), "MiB"));
  rows.push_back(bench::RatioRow("private per driver", mib(driverMemory->priv),
                                 mib(grpcMemory->priv), "MiB", 1.3));
  rows.push_back(
      bench::InfoRow("threads per driver", driverMemory->threads, grpcMemory->threads, ""));
  if (withTls) {
    rows.push_back(bench::InfoRow("https: follow p99 (one round)", Percentile(httpsFollow.ms, 99),
                                  kTickMs, "ms"));
    rows.push_back(bench::RatioRow("https: idle CPU per driver (http, alone)", mean(httpsCpu),
                                   mean(cpuAlone), "s/m", 1.3));
    bench::Row priv = bench::InfoRow("https: private per driver (http)", mib(httpsMemory.priv),
                                     mib(driverMemory->priv), "MiB");
    priv.target = "<= floor+0.5MiB";
    priv.met = priv.measured <= priv.floor + 0.5;
    rows.push_back(priv);
    rows.push_back(bench::InfoRow("https: threads per driver (http)", httpsMemory.threads,
                                  driverMemory->threads, ""));
  }
  bench::PrintTable(rows);
  if (withTls) {
    bench::Say(Sprintf("https house: %ld of %zu drivers stopped with status 0", httpsClean,
                       httpsDrivers.size()));
  }

  floors->socket.clear();
  floors->grpc.clear();
  floors->curl.clear();
  const auto statuses = fleet::StopDrivers(h, 15s);
  const long clean = std::count(statuses.begin(), statuses.end(), std::optional<int>(0));
  bench::Say(Sprintf("%ld of %d drivers stopped with status 0", clean, n));
  std::error_code ec;
  const std::string workDir = h.workDir;
  house->reset();
  if (clean == n) std::filesystem::remove_all(workDir, ec);
  return clean == n ? 0 : 1;
}

// house_soak: a house of drivers against one dev_core for a set time while
// the core's faults cycle, and whether every driver comes back after each.
//
//   house_soak [--seconds N] [--drivers N] [--hold N] [--scheme http|https]
//
// The drivers reach the core through two relays of the test kit: one in
// front of its gRPC port, one in front of its HTTP port (http or https, as
// --scheme says; the relay passes the bytes, TLS and all). Faults, each held
// --hold seconds (20), in turn:
//   core crash    dev_core killed with SIGKILL, started again with its state
//                 on the same ports;
//   http slow     device lookups and the bus answer after 1500 ms (beyond
//                 the lookup's 750 ms deadline);
//   http garbage  ... with 200 and a body that is not JSON;
//   bus 503       ... with 503;
//   grpc down     the gRPC relay stops listening and resets the drivers'
//                 connections;
//   weather       the HTTP relay passes every write in two pieces with a
//                 pause between them, late, and cuts each connection in the
//                 middle of a reply once it carried so many bytes (three
//                 kinds of weather in turn, see kWeathers).
// After each fault is cleared, every driver is given new desired values
// until it reports one (its recovery), and then the resident memory (VmRSS)
// threads and open descriptors of every driver are sampled: the house at
// rest. Through each step the machine's sockets are watched (TIME_WAIT, those
// towards the core's HTTP port, any connected to itself), and a failed
// request of the harness or restart of the core prints who held its ports. At
// the end: the slope per hour of each driver's samples (least squares), the
// noise around it, and SIGTERM to every driver. Exits 0 when no driver
// ended, every driver recovered after every fault within 5 s, nothing grew
// beyond noise and every driver stopped with status 0.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>

#include "core_admin.hpp"
#include "house.hpp"
#include "net_census.hpp"
#include "proc_stats.hpp"
#include "proc_usage.hpp"
#include "recovery.hpp"
#include "report.hpp"
#include "rig.hpp"
#include "stats.hpp"
#include "testkit/net_relay.hpp"
#include "testkit/tls.hpp"
#include "text_format.hpp"

namespace {

using bench::Percentile;
using bench::Sprintf;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "Usage: house_soak [--seconds N] [--drivers N] [--hold N] [--scheme http|https]\n"
    "  --seconds  how long to cycle through the faults (default 1800)\n"
    "  --drivers  how many drivers the house has (default 50)\n"
    "  --hold     how long each fault is held, in seconds (default 20)\n"
    "  --scheme   what the core's HTTP side speaks (default http)\n";

constexpr double kRecoveryLimitMs = 5000;
constexpr auto kRecoveryWait = 30s;

enum class Fault { CoreCrash, HttpSlow, HttpGarbage, Bus503, GrpcDown, Weather };
constexpr Fault kCycle[] = {Fault::CoreCrash, Fault::HttpSlow, Fault::HttpGarbage,
                            Fault::Bus503,    Fault::GrpcDown, Fault::Weather};

// The weathers of the HTTP relay, one per weather step in turn: what goes to
// the core, what comes back to the drivers. The lookup's deadline is 750 ms,
// so each lets most requests through late and some not at all (a TLS
// handshake crosses the relay three times).
struct WeatherKind {
  const char* name;
  testkit::Weather toCore, toDrivers;
};
const WeatherKind kWeathers[] = {
    {"pieces: every write split at random, 300 ms apart; cut after 6000 bytes",
     {.splitRandom = true, .splitPause = 100ms, .delay = 20ms},
     {.splitRandom = true, .splitPause = 300ms, .delay = 20ms, .cutAfter = 6000}},
    {"slow link: 150 ms each way, the first byte alone 150 ms ahead; cut after 3000 bytes",
     {.splitAt = 1, .splitPause = 150ms, .delay = 150ms},
     {.splitAt = 1, .splitPause = 150ms, .delay = 150ms, .cutAfter = 3000}},
    {"cuts: split at random 50 ms apart; cut after 1500 bytes",
     {.splitRandom = true, .splitPause = 50ms},
     {.splitRandom = true, .splitPause = 50ms, .cutAfter = 1500}},
};

const char* name(Fault f) {
  switch (f) {
    case Fault::CoreCrash:
      return "core crash";
    case Fault::HttpSlow:
      return "http slow (1500 ms)";
    case Fault::HttpGarbage:
      return "http garbage";
    case Fault::Bus503:
      return "bus/lookup 503";
    case Fault::GrpcDown:
      return "grpc down";
    case Fault::Weather:
      return "weather (relay)";
  }
  return "?";
}

bool parsePositive(std::string_view text, int& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out > 0;
}

// What stood in the way of a request to the core: whether dev_core runs,
// who listens on its ports, the sockets on them and towards them, the
// machine's sockets by state.
std::string coreEvidence(const fleet::House& h) {
  const bool running = h.core.process.Running();
  std::string ended;
  if (!running) {
    // The end of its log says how it ended.
    std::ifstream log(h.core.process.LogPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    for (std::size_t i = lines.size() > 5 ? lines.size() - 5 : 0; i < lines.size(); ++i) {
      ended += " | " + lines[i];
    }
    ended = " (the end of " + h.core.process.LogPath() + ":" + ended + ")";
  }
  return Sprintf("dev_core pid %d %s%s; http %s; grpc %s", static_cast<int>(h.core.process.Pid()),
                 running ? "running" : "NOT RUNNING", ended.c_str(),
                 soak::DescribePort(static_cast<std::uint16_t>(h.core.httpPort)).c_str(),
                 soak::DescribePort(static_cast<std::uint16_t>(h.core.grpcPort)).c_str());
}

// The harness's own request to the fault switch. A failure prints the error
// (with the errno of a failed connect) and what held the core's ports, and
// counts in `failures`; the request is tried up to five times, so that the
// run goes on and the evidence of a passing cause is kept.
driversdk::Result<void> setHttpFault(const fleet::House& h, std::string_view mode, int& failures) {
  driversdk::Result<void> out;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    out = coreadmin::CoreAdmin(h.core.httpBase).SetHttpFault(mode, 1500ms);
    if (out) return {};
    ++failures;
    bench::Say(Sprintf("house_soak: fault switch, attempt %d: %s (load %s); %s", attempt,
                       out.error().message().c_str(), bench::LoadAverage().c_str(),
                       coreEvidence(h).c_str()));
    std::this_thread::sleep_for(200ms);
  }
  return out;
}

// Sockets that a process holds with one of `ports` as their local port
// (TIME_WAIT and orphans left out). While the core is away there should be
// none: one there (another process's listener, a connection that took the
// port as its source) stands in the way of its restart.
std::string heldPorts(std::initializer_list<int> ports) {
  std::string out;
  std::vector<soak::TcpSocket> found;
  for (const auto& s : soak::ReadTcpSockets()) {
    if (s.inode == 0 || s.state == "TIME_WAIT") continue;
    for (const int p : ports) {
      if (s.localPort == p) found.push_back(s);
    }
  }
  std::vector<unsigned long> inodes;
  for (const auto& s : found) inodes.push_back(s.inode);
  const auto who = soak::Holders(inodes);
  for (std::size_t i = 0; i < found.size(); ++i) {
    out += Sprintf("%s%d %s to %d by %s", out.empty() ? "" : ", ", found[i].localPort,
                   found[i].state.c_str(), found[i].remotePort,
                   who[i].empty() ? "no process" : who[i].c_str());
  }
  return out;
}

// One driver's samples over the run: time in hours, value.
struct Series {
  std::vector<double> hours, rss, fds, threads;
};

struct Fit {
  double slope = 0;  // per hour
  double noise = 0;  // standard deviation of the samples around the line
};

Fit fit(const std::vector<double>& x, const std::vector<double>& y) {
  Fit f;
  const double n = static_cast<double>(x.size());
  if (x.size() < 3) return f;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= n;
  my /= n;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  f.slope = sxx > 0 ? sxy / sxx : 0;
  double ss = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double r = y[i] - (my + f.slope * (x[i] - mx));
    ss += r * r;
  }
  f.noise = std::sqrt(ss / (n - 2));
  return f;
}

struct FaultRow {
  int runs = 0;
  long recovered = 0, expected = 0;
  std::vector<double> ms;
  int lostReports = 0;
  std::vector<double> cpu;  // the house's CPU through each hold, % of one core
};

// The CPU time of every driver, in seconds, in all.
double houseCpuSeconds(const fleet::House& h) {
  double sum = 0;
  for (const auto& d : h.drivers) sum += bench::CpuSeconds(d.Pid()).value_or(0);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 1800, drivers = 50, hold = 20;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (flag == "--scheme" && i + 1 < argc &&
        (std::string_view(argv[i + 1]) == "http" || std::string_view(argv[i + 1]) == "https")) {
      https = std::string_view(argv[++i]) == "https";
      continue;
    }
    int* target = flag == "--seconds"   ? &seconds
                  : flag == "--drivers" ? &drivers
                  : flag == "--hold"    ? &hold
                                        : nullptr;
    if (target == nullptr || i + 1 == argc || !parsePositive(argv[++i], *target)) {
      std::fprintf(stderr, "house_soak: bad argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string loadStart = bench::LoadAverage();
  bench::Say(Sprintf("house_soak: %d drivers over %s for %d s, faults held %d s; load %s", drivers,
                     https ? "https" : "http", seconds, hold, loadStart.c_str()));

  // Over https: a CA made for the run, trusted by the drivers and by this
  // process (its own requests to the core).
  std::unique_ptr<testkit::TestPki> pki;
  std::optional<fleet::HouseTls> tls;
  if (https) {
    auto made = testkit::TestPki::Create();
    if (!made) {
      std::fprintf(stderr, "house_soak: CA: %s\n", made.error().message().c_str());
      return 1;
    }
    pki = std::move(*made);
    auto cert = pki->Issue("core", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    if (!cert) {
      std::fprintf(stderr, "house_soak: certificate: %s\n", cert.error().message().c_str());
      return 1;
    }
    ::setenv("SSL_CERT_FILE", pki->CaFile().c_str(), 1);
    tls = fleet::HouseTls{cert->cert, cert->key, pki->CaFile()};
  }

  // The drivers reach the core's gRPC side through a relay, so that it can
  // go away alone, and its HTTP side through another, for the weather.
  std::unique_ptr<testkit::NetRelay> grpcProxy;
  const auto viaProxy = [&](const testkit::DevCore& core) {
    if (grpcProxy) return grpcProxy->Address();  // one proxy for the whole house
    auto p = testkit::NetRelay::Start(static_cast<std::uint16_t>(core.grpcPort));
    if (!p) {
      std::fprintf(stderr, "house_soak: proxy: %s\n", p.error().message().c_str());
      std::exit(1);
    }
    grpcProxy = std::move(*p);
    return grpcProxy->Address();
  };
  std::unique_ptr<testkit::NetRelay> httpRelay;
  const auto viaRelay = [&](const testkit::DevCore& core) {
    const std::string base = (https ? "https://127.0.0.1:" : "http://127.0.0.1:");
    if (httpRelay) return base + std::to_string(httpRelay->Port());
    auto r = testkit::NetRelay::Start(static_cast<std::uint16_t>(core.httpPort));
    if (!r) {
      std::fprintf(stderr, "house_soak: relay: %s\n", r.error().message().c_str());
      std::exit(1);
    }
    httpRelay = std::move(*r);
    return base + std::to_string(httpRelay->Port());
  };
  auto house =
      fleet::StartHouse(bench::ExecutableDir(), drivers, std::chrono::seconds(30 + drivers),
                        drivers, /*withState=*/true, viaProxy, tls ? &*tls : nullptr, viaRelay);
  if (!house) {
    std::fprintf(stderr, "house_soak: start: %s\n", house.error().message().c_str());
    return 1;
  }
  fleet::House& h = **house;
  bench::FeedFollower feed(h.core.httpBase, "");

  const auto start = Clock::now();
  std::vector<Series> series(h.drivers.size());
  const auto sample = [&] {
    const double hours = std::chrono::duration<double>(Clock::now() - start).count() / 3600;
    for (std::size_t i = 0; i < h.drivers.size(); ++i) {
      auto u = soak::ReadUsage(h.drivers[i].Pid());
      if (!u) continue;
      series[i].hours.push_back(hours);
      series[i].rss.push_back(static_cast<double>(u->rssKiB));
      series[i].fds.push_back(u->fds);
      series[i].threads.push_back(u->threads);
    }
  };
  // Warm-up: every driver followed a change once.
  if (auto l = fleet::RecoverAll(h, feed, Clock::now(), kRecoveryWait); !l) {
    std::fprintf(stderr, "house_soak: warm-up: %s\n", l.error().message().c_str());
    return 1;
  }
  sample();

  std::map<Fault, FaultRow> rows;
  const auto end = start + std::chrono::seconds(seconds);
  int steps = 0;
  // The ports: the sockets in TIME_WAIT, those towards the core's HTTP port
  // and any connected to itself, sampled through each step.
  soak::PortWatch ports(static_cast<std::uint16_t>(h.core.httpPort), 500ms);
  int peakTimeWait = 0, peakTowardsCore = 0, selfConnectedSteps = 0, portsHeld = 0;
  int weatherSteps = 0, adminFailures = 0;
  bool anyExit = false;
  for (std::size_t i = 0;; ++i) {
    const Fault f = kCycle[i % std::size(kCycle)];
    if (i >= std::size(kCycle) && Clock::now() + std::chrono::seconds(hold + 10) > end) break;
    const auto marks = fleet::LogMarks(h);
    const double cpuBefore = houseCpuSeconds(h);
    const auto holdStart = Clock::now();
    driversdk::Result<void> on, off;
    switch (f) {
      case Fault::CoreCrash: {
        h.core.process.Kill();
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        const std::string held = heldPorts({h.core.httpPort, h.core.grpcPort});
        if (!held.empty()) {
          ++portsHeld;
          bench::Say("house_soak: while the core was away, its ports were taken: " + held);
        }
        off = fleet::RestartCore(h);
        if (!off) bench::Say("house_soak: restart failed; " + coreEvidence(h));
        break;
      }
      case Fault::HttpSlow:
      case Fault::HttpGarbage:
      case Fault::Bus503:
        on = setHttpFault(h,
                          f == Fault::HttpSlow      ? "slow"
                          : f == Fault::HttpGarbage ? "garbage"
                                                    : "5xx",
                          adminFailures);
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        off = setHttpFault(h, "ok", adminFailures);
        break;
      case Fault::GrpcDown:
        on = grpcProxy->SetDown(true);
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        off = grpcProxy->SetDown(false);
        break;
      case Fault::Weather: {
        const WeatherKind& w = kWeathers[weatherSteps++ % std::size(kWeathers)];
        const int splits = httpRelay->Splits(), cuts = httpRelay->Cuts();
        const int conns = httpRelay->Connections();
        httpRelay->SetWeather(w.toCore, w.toDrivers);
        std::this_thread::sleep_for(std::chrono::seconds(hold));
        httpRelay->SetWeather({}, {});
        const std::string weatherNote =
            Sprintf("%s: %d writes split, %d connections cut, %d new connections", w.name,
                    httpRelay->Splits() - splits, httpRelay->Cuts() - cuts,
                    httpRelay->Connections() - conns);
        bench::Say("house_soak: weather " + weatherNote);
        break;
      }
    }
    const double cpuPercent =
        100 * (houseCpuSeconds(h) - cpuBefore) /
        std::max(1e-3, std::chrono::duration<double>(Clock::now() - holdStart).count());
    if (!on || !off) {
      std::fprintf(stderr, "house_soak: %s: %s\n", name(f),
                   (!on ? on.error() : off.error()).message().c_str());
      return 1;
    }
    const auto cleared = Clock::now();
    const std::int64_t clearedWall = fleet::UnixMsNow();
    auto rec = fleet::RecoverAll(h, feed, cleared, kRecoveryWait);
    if (!rec) {
      std::fprintf(stderr, "house_soak: recovery: %s\n", rec.error().message().c_str());
      return 1;
    }
    FaultRow& row = rows[f];
    ++row.runs;
    row.expected += static_cast<long>(rec->size());
    double worst = 0;
    for (const auto& v : *rec) {
      if (!v) continue;
      ++row.recovered;
      row.ms.push_back(*v);
      worst = std::max(worst, *v);
    }
    int lost = 0;
    for (const auto& l : fleet::ScanLostReports(h, marks, clearedWall)) lost += l.count;
    row.lostReports += lost;
    row.cpu.push_back(cpuPercent);
    int alive = 0;
    for (const auto& d : h.drivers) alive += d.Running() ? 1 : 0;
    anyExit = anyExit || alive != drivers;
    // Let the lookups' connections settle before the house is measured.
    std::this_thread::sleep_for(2s);
    sample();
    ++steps;
    const auto peak = ports.Take();
    peakTimeWait = std::max(peakTimeWait, peak.timeWait);
    peakTowardsCore = std::max(peakTowardsCore, peak.towardsWatched);
    if (peak.selfConnected > 0) {
      ++selfConnectedSteps;
      bench::Say("house_soak: a self-connected socket: " + peak.selfConnectedAt);
    }
    bench::Say(Sprintf(
        "%6.0f s  %-20s recovered %zu/%d, worst %.0f ms, %d failed telemetry calls; "
        "%d alive; drivers' CPU in the hold %.0f %%; TIME_WAIT max %d, towards the core max %d; "
        "harness %d fds; load %s",
        std::chrono::duration<double>(Clock::now() - start).count(), name(f),
        static_cast<std::size_t>(
            std::count_if(rec->begin(), rec->end(), [](const auto& v) { return bool(v); })),
        drivers, worst, lost, alive, cpuPercent, peak.timeWait, peak.towardsWatched,
        soak::ReadUsage(getpid()).value_or(soak::Usage{}).fds, bench::LoadAverage().c_str()));
  }
  const double runSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string loadEnd = bench::LoadAverage();
  const auto statuses = fleet::StopDrivers(h, 20s);
  const long clean = std::count(statuses.begin(), statuses.end(), std::optional<int>(0));

  bench::Say("");
  bench::Say(
      Sprintf("house_soak: %d drivers, %.0f s, %d fault steps; load %s at the start, %s at the end",
              drivers, runSeconds, steps, loadStart.c_str(), loadEnd.c_str()));
  bench::Say(Sprintf("%-20s %5s %13s %30s %22s  %s", "fault", "runs", "recovered",
                     "recovery p50/p99/max ms", "failed telemetry calls",
                     "drivers' CPU in the hold, mean / max % of a core"));
  bool ok = !anyExit && clean == drivers;
  for (const Fault f : kCycle) {
    const auto it = rows.find(f);
    if (it == rows.end()) continue;
    const FaultRow& r = it->second;
    const double mx = r.ms.empty() ? 0 : *std::max_element(r.ms.begin(), r.ms.end());
    ok = ok && r.recovered == r.expected && mx <= kRecoveryLimitMs;
    bench::Say(Sprintf(
        "%-20s %5d %13s %30s %22d  %.0f / %.0f", name(f), r.runs,
        Sprintf("%ld/%ld", r.recovered, r.expected).c_str(),
        Sprintf("%.0f / %.0f / %.0f", Percentile(r.ms, 50), Percentile(r.ms, 99), mx).c_str(),
        r.lostReports,
        r.cpu.empty() ? 0.0 : std::accumulate(r.cpu.begin(), r.cpu.end(), 0.0) / r.cpu.size(),
        r.cpu.empty() ? 0.0 : *std::max_element(r.cpu.begin(), r.cpu.end())));
  }

  // Growth: each driver's least-squares slope per hour, and the noise of
  // its samples around that line. A driver grows beyond noise when its
  // fitted growth over the run exceeds three times that noise (and, for
  // memory, one page more; for threads and descriptors, half of one). The
  // first cycle of faults is the warm-up (the allocator's arenas and the
  // connections' buffers settle there) and is left out of the fit once there
  // are enough samples after it.
  struct Metric {
    const char* name;
    const char* unit;
    std::vector<double> Series::*values;
    double allowance;  // added to three times the noise
    std::vector<Fit> fits{};
    int beyond = 0;
  };
  Metric metrics[] = {{"RSS", "KiB", &Series::rss, 4},
                      {"threads", "", &Series::threads, 0.5},
                      {"descriptors", "", &Series::fds, 0.5}};
  std::size_t used = 0;
  double runHours = 0;
  for (const auto& s : series) {
    const std::size_t all = s.hours.size();
    const std::size_t skip = all >= 2 * (1 + std::size(kCycle)) ? 1 + std::size(kCycle) : 0;
    const auto tail = [&](const std::vector<double>& v) {
      return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(skip), v.end());
    };
    used = all - skip;
    runHours = all > skip ? s.hours.back() - s.hours[skip] : 0;
    for (Metric& m : metrics) {
      const Fit f = fit(tail(s.hours), tail(s.*m.values));
      m.fits.push_back(f);
      if (f.slope * runHours > 3 * f.noise + m.allowance) ++m.beyond;
    }
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  };
  const auto maxOf = [](const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  };
  bench::Say("");
  bench::Say(
      Sprintf("%zu samples per driver (one after each recovery), the last %zu over %.2f h fitted",
              series.empty() ? 0 : series[0].hours.size(), used, runHours));
  // Per driver: first and last sample, slope per hour and noise of each.
  bench::Say(Sprintf("%-6s | %8s %8s %9s %6s | %7s %5s %8s | %7s %5s %8s", "driver", "RSS KiB",
                     "last", "slope/h", "noise", "threads", "last", "slope/h", "fds", "last",
                     "slope/h"));
  for (std::size_t i = 0; i < series.size(); ++i) {
    const Series& s = series[i];
    if (s.hours.empty()) continue;
    bench::Say(Sprintf("%-6zu | %8.0f %8.0f %+9.0f %6.1f | %7.0f %5.0f %+8.2f | %7.0f %5.0f %+8.2f",
                       i, s.rss.front(), s.rss.back(), metrics[0].fits[i].slope,
                       metrics[0].fits[i].noise, s.threads.front(), s.threads.back(),
                       metrics[1].fits[i].slope, s.fds.front(), s.fds.back(),
                       metrics[2].fits[i].slope));
  }
  for (const Metric& m : metrics) {
    std::vector<double> slopes, noises;
    for (const Fit& f : m.fits) {
      slopes.push_back(f.slope);
      noises.push_back(f.noise);
    }
    bench::Say(
        Sprintf("%s slope per driver: mean %+.2f %s/h, max %+.2f %s/h; noise (sd around "
                "the line) median %.2f, max %.2f; beyond noise: %d of %d drivers",
                m.name, mean(slopes), m.unit, maxOf(slopes), m.unit, Percentile(noises, 50),
                maxOf(noises), m.beyond, drivers));
    ok = ok && m.beyond == 0;
  }
  bench::Say(
      Sprintf("ports: TIME_WAIT at most %d, sockets towards the core's HTTP port at most "
              "%d; steps with a self-connected socket: %d; core restarts whose ports were "
              "taken while it was away: %d; failed requests of the harness to the fault "
              "switch: %d",
              peakTimeWait, peakTowardsCore, selfConnectedSteps, portsHeld, adminFailures));
  bench::Say(Sprintf("drivers that ended early: %s; %ld of %d stopped with status 0",
                     anyExit ? "SOME" : "none", clean, drivers));
  bench::Say(ok ? "house_soak: PASS" : "house_soak: FAIL");
  const std::string workDir = h.workDir;
  house->reset();
  std::error_code ec;
  if (ok) std::filesystem::remove_all(workDir, ec);
  return ok ? 0 : 1;
}

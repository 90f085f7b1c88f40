// weather_bench: the real driver against dev_core with the test kit's relay
// between them, splitting every write of the core in two parts a pause
// apart (a reply in pieces, as a real network delivers a TLS record larger
// than a segment or a segment sent again), over http and over https. For
// each scheme it prints the driver's CPU time over a window and the time
// from SIGTERM to its exit. See README.md for how to run it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/dev_core.hpp"
#include "testkit/net_relay.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tls.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// What one invocation measures. main fills in both paths before it reads the flags, so a flag
// replaces a default and an omitted one leaves it. The schemes are run in list order.
struct Options {
  std::string driver;
  std::string devCore;
  int seconds = 60;
  int pauseMs = 300;
  std::vector<std::string> schemes{"http", "https"};
};

// One scheme's results. Run writes here only once the driver is up, so after a failed set-up the
// defaults remain, with stopMs at -1.
struct Figures {
  double cpuSeconds = 0;
  double windowSeconds = 0;
  int splits = 0;
  int failedLines = 0;  // log lines of the driver that say something failed
  double stopMs = -1;
  std::string exit;
};

// utime + stime of `pid`, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may itself hold spaces or a ')', so fields are counted from
  // the last ')'. Skipping ") " lands on field 3: in "42 (a b) S 1 ..." the first field read is
  // "S", with i at 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  // The kernel counts both in clock ticks. At 100 ticks a second, 250 user and 50 system ticks
  // give 3.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counts lines, not occurrences: a line with "failed" twice adds one. The match is case-sensitive,
// and a log that can't be opened gives 0.
int CountFailedLines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("failed") != std::string::npos) ++n;
  }
  return n;
}

// Returns false only when set-up fails; a driver that outlives the stop timeout still returns true
// and is reported in out.exit. The locals are destroyed in reverse order: driver, then relay, then
// core.
bool Run(const Options& opt, const std::string& scheme, const testkit::TestPki& pki,
         const testkit::CertFiles& cert, const std::string& work, Figures& out) {
  const bool tls = scheme == "https";
  std::vector<std::string> coreArgs;
  if (tls) coreArgs = {"--tls-cert", cert.cert, "--tls-key", cert.key};
  auto core = testkit::StartDevCore({.path = opt.devCore,
                                     .args = coreArgs,
                                     .output = testkit::Output::kLogFile,
                                     .logPath = work + "/dev_core_" + scheme + ".log",
                                     .stopGrace = milliseconds(5000)},
                                    milliseconds(10'000));
  if (!core) {
    std::fprintf(stderr, "weather_bench: dev_core: %s\n", core.error().message().c_str());
    return false;
  }
  auto relay = testkit::NetRelay::Start(static_cast<std::uint16_t>(core->httpPort));
  if (!relay) {
    std::fprintf(stderr, "weather_bench: relay: %s\n", relay.error().message().c_str());
    return false;
  }
  (*relay)->SetWeather({}, {.splitRandom = true, .splitPause = milliseconds(opt.pauseMs)});

  const std::string config = work + "/light.json";
  // The temporary stream closes at the end of this statement, so the file exists before the driver
  // starts. Each scheme uses the same path, and opening it truncates what an earlier run left.
  std::ofstream(config) << "";
  const std::string log = work + "/driver_" + scheme + ".log";
  // Only the HTTP address leads through the relay; gRPC goes straight to the core, so its writes
  // are not split. The URL says localhost because that is the name the certificate is issued for.
  auto driver = testkit::ChildProcess::Start({
      .path = opt.driver,
      .args = {"-device_id", "dev-1", "-config", config},
      .env = {{"CORE_GRPC_ADDR", core->grpcAddr},
              {"CORE_HTTP_ADDR", scheme + "://localhost:" + std::to_string((*relay)->Port())},
              {"SSL_CERT_FILE", pki.CaFile()},
              {"PATH", "/usr/bin:/bin"}},
      .inheritEnv = false,
      .output = testkit::Output::kLogFile,
      .logPath = log,
      .stopGrace = milliseconds(60'000),
  });
  if (!driver) {
    std::fprintf(stderr, "weather_bench: driver: %s\n", driver.error().message().c_str());
    return false;
  }
  // Without a handler, SIGTERM's default action would end the process at once, and the stop time
  // would say nothing about the driver's own shutdown.
  if (!driver->WaitUntilCatching({SIGTERM}, milliseconds(15'000))) {
    std::fprintf(stderr, "weather_bench: the driver did not start\n");
    return false;
  }
  std::this_thread::sleep_for(seconds(3));  // past the first connections

  // CPU time is a difference, which leaves start-up out. The window is measured as well, since
  // sleep_for may sleep longer than asked.
  const auto start = Clock::now();
  const double cpuStart = CpuSeconds(driver->Pid());
  std::this_thread::sleep_for(seconds(opt.seconds));
  out.cpuSeconds = CpuSeconds(driver->Pid()) - cpuStart;
  out.windowSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.splits = (*relay)->Splits();

  const auto signalled = Clock::now();
  driver->Signal(SIGTERM);
  // On a timeout stopMs holds the time waited, about 60000, rather than an exit time; the exit
  // text tells the two apart.
  auto exited = driver->WaitExit(milliseconds(60'000));
  out.stopMs = std::chrono::duration<double, std::milli>(Clock::now() - signalled).count();
  out.exit = exited ? exited->Text() : "still running after 60 s";
  // Read after the wait, so lines logged during shutdown count too, as do those from before the
  // window.
  out.failedLines = CountFailedLines(log);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  opt.driver = self + "/light_dimmer_driver";
  opt.devCore = self + "/dev_core";
  // Takes flags in pairs. With "--seconds 10 --driver" argc is 4: the loop handles the first pair
  // and stops at i = 3, and the parity check below rejects the lone flag.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--seconds") {
      opt.seconds = std::stoi(value);
    } else if (flag == "--pause-ms") {
      opt.pauseMs = std::stoi(value);
    } else if (flag == "--driver") {
      opt.driver = value;
    } else if (flag == "--dev-core") {
      opt.devCore = value;
    } else if (flag == "--schemes") {
      // The given list replaces the default instead of adding to it.
      opt.schemes.clear();
      std::istringstream list(value);
      for (std::string s; std::getline(list, s, ',');) opt.schemes.push_back(s);
    } else {
      std::fprintf(stderr,
                   "usage: weather_bench [--seconds N] [--pause-ms M] [--driver PATH] "
                   "[--dev-core PATH] [--schemes http,https]\n");
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::fprintf(stderr, "weather_bench: a flag without its value\n");
    return 2;
  }

  testkit::TempDir work("weather_bench");
  auto pki = testkit::TestPki::Create();
  if (!pki) return std::fprintf(stderr, "weather_bench: %s\n", pki.error().message().c_str()), 1;
  auto cert = (*pki)->Issue("core", {.dnsNames = {"localhost"}});
  if (!cert) return std::fprintf(stderr, "weather_bench: %s\n", cert.error().message().c_str()), 1;

  std::printf(
      "driver %s\nevery write of the core split at random, the rest %d ms later; %d s "
      "window\n\n",
      opt.driver.c_str(), opt.pauseMs, opt.seconds);
  std::printf("%-6s %10s %10s %8s %12s %10s  %s\n", "scheme", "cpu s", "% of core", "splits",
              "failed lines", "stop ms", "exit");
  std::vector<std::pair<std::string, Figures>> all;
  for (const std::string& scheme : opt.schemes) {
    Figures f;
    if (!Run(opt, scheme, **pki, *cert, work.Path().string(), f)) return 1;
    std::printf("%-6s %10.2f %10.2f %8d %12d %10.0f  %s\n", scheme.c_str(), f.cpuSeconds,
                100.0 * f.cpuSeconds / f.windowSeconds, f.splits, f.failedLines, f.stopMs,
                f.exit.c_str());
    // Into a pipe or file stdout is buffered; flushing shows each row as soon as its scheme is
    // done, and keeps it if a later one fails.
    std::fflush(stdout);
    all.emplace_back(scheme, f);
  }
  // Second scheme relative to the first: 1.5 s for http and 3.0 s for https print "https / http
  // CPU: 2.00x". A zero first figure would divide by zero, so the line is left out.
  if (all.size() == 2 && all[0].second.cpuSeconds > 0) {
    std::printf("\n%s / %s CPU: %.2fx\n", all[1].first.c_str(), all[0].first.c_str(),
                all[1].second.cpuSeconds / all[0].second.cpuSeconds);
  }
  return 0;
}

// dial_bench: a light's device lookups (a pass every 250 ms, each with a
// 750 ms deadline, on one thread, through the SDK's HTTP client) against a
// loopback core where reaching it is hard. Two experiments, see README.md:
//   follow      every write of the core split in two parts a pause apart (the
//               test kit's relay), over http and https: how long after its
//               first pass a fresh light's lookups first succeed.
//   dead-first  the core's name resolves to [::1] first, where every SYN is
//               dropped, then to 127.0.0.1: lookups that reach the core per
//               second. Needs root: it runs in mount and network namespaces
//               of its own (its own /etc/hosts and loopback).
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/context.hpp"
#include "driversdk/http_client.hpp"
#include "driversdk/sync.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/net_relay.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tls.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPass = milliseconds(250);
// Three pass intervals long, so one lookup that hangs until its deadline takes up the time of the
// passes due meanwhile.
constexpr auto kDeadline = milliseconds(750);

// Command-line settings with their defaults. The follow mode reads runs, pauseMs, limitS and
// schemes; dead-first reads seconds.
struct Options {
  std::string mode;
  int runs = 10;
  int pauseMs = 300;
  int limitS = 10;
  int seconds = 30;
  std::vector<std::string> schemes{"http", "https"};
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The light's lookup loop on a thread of its own (its kept connections are
// its own): passes on the 250 ms ticker until `until` or `stopAtFirst` is
// met. Returns the time from the first pass to the end of the first pass
// that succeeded, and counts the passes.
struct Passes {
  std::optional<Clock::duration> firstSuccess;
  int ok = 0;
  int failed = 0;
  // Overwritten by each failed pass: the status text when a reply came with a code other than 200,
  // otherwise the client's error.
  std::string lastError;
};

// The thread writes into `out` by reference. That needs no lock, because the caller reads it only
// after the join.
Passes RunPasses(const std::string& url, Clock::duration limit, bool stopAtFirst) {
  Passes out;
  std::thread loop([&] {
    const auto start = Clock::now();
    driversdk::Ticker ticker(kPass, start);
    bool first = true;
    // The limit is tested before the sleep, not during a pass, so a run can overshoot it. With a
    // limit of 10 s, a test at 9.9 s lets in a pass due at 10 s, which may last until about 10.75
    // s.
    while (Clock::now() - start < limit) {
      // The first pass starts at once; only later ones wait for the ticker.
      if (!first) std::this_thread::sleep_until(ticker.NextDue());
      first = false;
      ticker.Take(Clock::now());
      // A new context for each pass, so that each lookup gets the full deadline whatever the one
      // before used up.
      auto ctx = driversdk::Context::WithTimeout(driversdk::Context::Background(), kDeadline);
      auto got = driversdk::HttpClient::Shared().Do(ctx, driversdk::HttpRequest{.url = url});
      if (got && got->statusCode == 200) {
        ++out.ok;
        // Counted from the start of the loop, so earlier failures are included: a success on the
        // third tick gives 500 ms plus the time of that lookup.
        if (!out.firstSuccess) out.firstSuccess = Clock::now() - start;
        // Leaves the thread's function only; RunPasses still joins and returns the counts.
        if (stopAtFirst) return;
      } else {
        ++out.failed;
        out.lastError = got ? got->status : got.error().message();
      }
    }
  });
  loop.join();
  return out;
}

// Answers lookups with one fixed body, whatever id the query asks for. The handler keeps the
// `served` pointer, so a counter passed in must outlive the listener; null means no counting.
void ServeLookup(testkit::HttpListener& http, std::atomic<int>* served) {
  http.Handle("GET", "/v1/devices",
              [served](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                if (served != nullptr) ++*served;
                res.contentType = "application/json";
                res.body = R"({"meta_json":"{\"controls\":{\"brightness\":40}}"})";
              });
}

// ---- follow -------------------------------------------------------------------

int Follow(const Options& opt) {
  auto pki = testkit::TestPki::Create();
  // The comma operator prints the message and then yields 1, which becomes the exit code. The same
  // form is used for the other failures below.
  if (!pki) return std::fprintf(stderr, "dial_bench: %s\n", pki.error().message().c_str()), 1;
  // The name must match the host in the lookup URL, or the client's certificate check would fail
  // over https.
  auto cert = (*pki)->Issue("core", {.dnsNames = {"localhost"}});
  if (!cert) return std::fprintf(stderr, "dial_bench: %s\n", cert.error().message().c_str()), 1;
  ::setenv("SSL_CERT_FILE", (*pki)->CaFile().c_str(), 1);

  std::printf(
      "every write of the core split at random, the rest %d ms later; a pass every %lld ms "
      "with a %lld ms deadline; %d runs per scheme, %d s each at most\n\n",
      opt.pauseMs, static_cast<long long>(kPass.count()), static_cast<long long>(kDeadline.count()),
      opt.runs, opt.limitS);
  std::printf("%-6s %4s %12s %8s %10s\n", "scheme", "run", "follow ms", "failed", "relay conns");
  for (const std::string& scheme : opt.schemes) {
    const bool tls = scheme == "https";
    std::vector<double> followed;
    int never = 0;
    for (int run = 1; run <= opt.runs; ++run) {
      // Each run builds its own listener, TLS front and relay, so that it measures a fresh start.
      // Traffic passes from the client through the relay to the TLS front, for https, and on to
      // the listener; for http the relay leads straight to the listener.
      testkit::HttpListener http;
      ServeLookup(http, nullptr);
      if (!http.Start()) return std::fprintf(stderr, "dial_bench: no port for the core\n"), 1;
      std::unique_ptr<testkit::TlsFront> front;
      int port = http.Port();
      if (tls) {
        front = std::make_unique<testkit::TlsFront>(http.Port(), *cert);
        if (!front->Start()) return std::fprintf(stderr, "dial_bench: TLS front\n"), 1;
        port = front->Port();
      }
      auto relay = testkit::NetRelay::Start(static_cast<std::uint16_t>(port),
                                            static_cast<std::uint32_t>(run));
      if (!relay) {
        return std::fprintf(stderr, "dial_bench: %s\n", relay.error().message().c_str()), 1;
      }
      (*relay)->SetWeather({}, {.splitRandom = true, .splitPause = milliseconds(opt.pauseMs)});
      const std::string url =
          scheme + "://localhost:" + std::to_string((*relay)->Port()) + "/v1/devices?id=dev-1";
      const Passes p = RunPasses(url, std::chrono::seconds(opt.limitS), /*stopAtFirst=*/true);
      // Stays in the table when no pass succeeded within the limit.
      char follow[32] = "never";
      if (p.firstSuccess) {
        followed.push_back(Ms(*p.firstSuccess));
        std::snprintf(follow, sizeof follow, "%.0f", followed.back());
      } else {
        ++never;
      }
      std::printf("%-6s %4d %12s %8d %10d\n", scheme.c_str(), run, follow, p.failed,
                  (*relay)->Connections());
      std::fflush(stdout);
    }
    // Sorted so that the median and maximum can be read by position. With 10 values the median is
    // followed[5], the upper of the two middle ones. Runs that never succeeded are not among the
    // values, so the count printed beside them matters.
    std::sort(followed.begin(), followed.end());
    if (!followed.empty()) {
      std::printf("%s: followed in %zu of %d runs; median %.0f ms, max %.0f ms\n\n", scheme.c_str(),
                  followed.size(), opt.runs, followed[followed.size() / 2], followed.back());
    } else {
      std::printf("%s: never followed in %d runs\n\n", scheme.c_str(), never);
    }
  }
  return 0;
}

// ---- dead-first -----------------------------------------------------------------

bool BindOver(const std::string& file, const char* target) {
  // A bind mount covers the target without changing the file beneath it. DeadFirst must have made
  // the mount namespace private first, or the cover could show outside this process.
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) == 0) return true;
  std::fprintf(stderr, "dial_bench: bind %s over %s: %s\n", file.c_str(), target,
               std::strerror(errno));
  return false;
}

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The steps short-circuit: the current flags are read, IFF_UP is added to them, and the result
  // is written back, so the interface's other flags are kept.
  const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Gives the head of the resolver's list in numeric form, for the printed report. It lets the
// reader confirm that the dead address really comes first.
std::string FirstAddressOf(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), "80", &hints, &list) != 0) return "none";
  char host[NI_MAXHOST] = {};
  ::getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(list);
  return host;
}

int DeadFirst(const Options& opt) {
  // Before any thread starts: namespaces of this process's own, which end
  // with it.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::fprintf(stderr, "dial_bench: unshare: %s (needs root)\n", std::strerror(errno)), 1;
  }
  // Marking the whole tree private stops the bind mounts below from spreading to the namespace
  // this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !LoopbackUp()) {
    return std::fprintf(stderr, "dial_bench: namespace set-up: %s\n", std::strerror(errno)), 1;
  }
  testkit::TempDir dir("dial_bench");
  const std::string hosts = (dir.Path() / "hosts").string();
  const std::string nsswitch = (dir.Path() / "nsswitch.conf").string();
  std::ofstream(hosts) << "127.0.0.1 localhost\n::1 core.test\n127.0.0.1 core.test\n";
  // Limits host lookups to the hosts file, so that core.test is answered from the lines above and
  // DNS is not asked.
  std::ofstream(nsswitch) << "hosts: files\n";
  if (!BindOver(hosts, "/etc/hosts") || !BindOver(nsswitch, "/etc/nsswitch.conf")) return 1;

  std::atomic<int> served{0};
  testkit::HttpListener http;
  ServeLookup(http, &served);
  if (!http.Start()) return std::fprintf(stderr, "dial_bench: no port for the core\n"), 1;
  // Takes the core's port number on ::1, because the URL has a single port for both addresses of
  // the name.
  testkit::DroppingListener dead("::1", http.Port());
  std::printf(
      "core.test: first address %s; the core on 127.0.0.1:%d, every SYN to [::1]:%d "
      "dropped; a pass every %lld ms with a %lld ms deadline for %d s\n",
      FirstAddressOf("core.test").c_str(), http.Port(), dead.Port(),
      static_cast<long long>(kPass.count()), static_cast<long long>(kDeadline.count()),
      opt.seconds);
  const std::string url = "http://core.test:" + std::to_string(http.Port()) + "/v1/devices?id=1";
  const auto start = Clock::now();
  const Passes p = RunPasses(url, std::chrono::seconds(opt.seconds), /*stopAtFirst=*/false);
  // Divides by the time really spent, overshoot included, and not by opt.seconds: 100 lookups in
  // 30.5 s give 3.28 per second. One lookup in each 250 ms pass would give 4.
  const double window = std::chrono::duration<double>(Clock::now() - start).count();
  // The two counts can differ, since a request may reach the core and its pass still fail on the
  // deadline.
  std::printf("passes ok %d, failed %d; lookups that reached the core: %d, %.2f per second", p.ok,
              p.failed, served.load(), served.load() / window);
  if (p.firstSuccess) std::printf("; first success after %.0f ms", Ms(*p.firstSuccess));
  std::printf("\n");
  if (p.failed > 0) std::printf("last failure: %s\n", p.lastError.c_str());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: dial_bench follow [--runs N] [--pause-ms M] [--limit-s S] "
               "[--schemes http,https]\n"
               "       dial_bench dead-first [--seconds S]\n");
  // Differs from the 1 returned when an experiment cannot be set up.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (argc < 2) return Usage();
  opt.mode = argv[1];
  // Arguments are taken in pairs of flag and value, so a flag at the end without a value leads to
  // the usage text.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage();
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--runs") {
      opt.runs = std::stoi(value);
    } else if (flag == "--pause-ms") {
      opt.pauseMs = std::stoi(value);
    } else if (flag == "--limit-s") {
      opt.limitS = std::stoi(value);
    } else if (flag == "--seconds") {
      opt.seconds = std::stoi(value);
    } else if (flag == "--schemes") {
      // Drops the defaults first, so that "--schemes https" runs https alone.
      opt.schemes.clear();
      std::istringstream list(value);
      for (std::string s; std::getline(list, s, ',');) opt.schemes.push_back(s);
    } else {
      return Usage();
    }
  }
  if (opt.mode == "follow") return Follow(opt);
  if (opt.mode == "dead-first") return DeadFirst(opt);
  return Usage();
}

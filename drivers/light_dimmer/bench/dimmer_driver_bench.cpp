// Figures of the desired-control path against a loopback core:
//   DesiredValueToReport  the time from a new desired brightness in the core's
//                         device record to the driver's report of it (one
//                         250 ms tick at most, about half a tick on average);
//   IdleControlPass       the cost of one pass that finds nothing to change
//                         (CPU time is the calling thread's);
//   BareExchange          its floor: the same GET written by hand over one
//                         kept socket, the reply read to its Content-Length;
//   ColdControlPass,      the same two with the caches and address
//   ColdBareExchange      translations of the last pass gone, as an idle
//                         light finds them after its 250 ms wait beside a
//                         house of other processes: the thread's CPU time of
//                         the pass alone.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_get_loop.hpp"
#include "corelink/http_core_link.hpp"
#include "driver/driver.hpp"
#include "driversdk/deps.hpp"
#include "testkit/fakes.hpp"
#include "testkit/http_listener.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The device lookup serves the current record; polls are held for their
// wait (or until shutdown); announcements are accepted.
class LoopbackCore {
 public:
  LoopbackCore() {
    http_.Handle("GET", "/v1/devices",
                 [this](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                   std::lock_guard lock(mu_);
                   res.contentType = "application/json";
                   res.body = record_;
                 });
    http_.Handle("GET", "/v1/driver-messages",
                 [this](const testkit::ServedRequest& req, testkit::HttpResponder& res) {
                   const std::string waitMs = req.Param("wait_ms");
                   const auto wait =
                       std::chrono::milliseconds(waitMs.empty() ? 0 : std::stoll(waitMs));
                   std::unique_lock lock(mu_);
                   cv_.wait_for(lock, wait, [this] { return closing_; });
                   res.contentType = "application/json";
                   res.body = R"({"driver_id":"light_dimmer","messages":[]})";
                 });
    http_.Handle("POST", "/v1/driver-messages",
                 [](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                   res.contentType = "application/json";
                   res.body = R"({"delivered_to":[],"messages":[]})";
                 });
    if (!http_.Start()) throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  ~LoopbackCore() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    http_.Stop();
  }

  std::string URL() const { return http_.URL(); }
  int Port() const { return http_.Port(); }

  void SetDesired(const std::string& value) {
    std::lock_guard lock(mu_);
    record_ = R"({"meta_json":{"controls":{"brightness":)" + value + "}}}";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::string record_ = "{}";
  testkit::HttpListener http_;
};

// Waits until `publisher` has reported `value` as a USER variable after its
// first `after` reports.
bool WaitForUserValue(const testkit::FakePublisher& publisher, std::size_t after,
                      const std::string& value, std::chrono::seconds timeout) {
  return publisher.WaitFor(
      [&](const std::vector<testkit::Report>& reports) {
        for (std::size_t i = after; i < reports.size(); ++i) {
          const testkit::Report& r = reports[i];
          if (r.kind == testkit::Report::Kind::Variable && r.source == "USER" && r.text == value) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

std::unique_ptr<driver::LightDimmerDriver> makeDriver(
    const LoopbackCore& core, std::shared_ptr<testkit::FakePublisher> publisher) {
  auto link = std::make_shared<corelink::HttpCoreLink>([url = core.URL()] { return url; });
  auto d = driver::NewLightDimmerDriver("bench-device", std::move(link));
  driversdk::Dependencies deps{std::move(publisher), nullptr,
                               std::make_shared<driversdk::systemClock>()};
  (void)d->Init(driversdk::Context::Background(), deps,
                driversdk::JSONConfig(R"({"initial_brightness":50})"));
  return d;
}

void DesiredValueToReport(benchmark::State& state) {
  LoopbackCore core;
  auto publisher = std::make_shared<testkit::FakePublisher>();
  auto d = makeDriver(core, publisher);
  if (!d->Start(driversdk::Context::Background())) {
    state.SkipWithError("Start failed");
    return;
  }
  double worst = 0;
  int step = 0;
  for (auto _ : state) {
    // Alternate far apart so that every new value is adopted.
    const std::string value = std::to_string(step % 2 == 0 ? 20 + step % 7 : 80 - step % 7);
    ++step;
    // Changes land at spread-out phases of the tick, not right after the
    // previous report (which would always find a whole tick ahead).
    std::this_thread::sleep_for(std::chrono::milliseconds((step * 97) % 250));
    const std::size_t reported = publisher->Reports().size();
    const auto began = Clock::now();
    core.SetDesired(value);
    if (!WaitForUserValue(*publisher, reported, value, std::chrono::seconds(5))) {
      state.SkipWithError("no report within 5 s");
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    worst = std::max(worst, took);
    state.SetIterationTime(took);
  }
  state.counters["worst_ms"] = worst * 1e3;
  (void)d->Stop(driversdk::Context::Background());
}
BENCHMARK(DesiredValueToReport)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void IdleControlPass(benchmark::State& state) {
  LoopbackCore core;
  core.SetDesired("50");
  auto d = makeDriver(core, std::make_shared<testkit::FakePublisher>());
  for (auto _ : state) {
    if (!d->applyDesiredControl()) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
}
BENCHMARK(IdleControlPass)->Unit(benchmark::kMicrosecond);

// The hand-written exchange of the floor over one kept connection to `core`.
class BareLookup {
 public:
  explicit BareLookup(const LoopbackCore& core)
      : fd_(bench::ConnectTo("127.0.0.1", core.Port())),
        request_("GET /v1/devices?id=bench-device HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(core.Port()) + "\r\n\r\n") {}
  ~BareLookup() {
    if (fd_ >= 0) ::close(fd_);
  }
  BareLookup(const BareLookup&) = delete;
  BareLookup& operator=(const BareLookup&) = delete;

  bool Once() { return fd_ >= 0 && bench::Exchange(fd_, request_, reply_); }

 private:
  int fd_ = -1;
  std::string request_;
  std::string reply_;
};

void BareExchange(benchmark::State& state) {
  LoopbackCore core;
  core.SetDesired("50");
  BareLookup lookup(core);
  for (auto _ : state) {
    if (!lookup.Once()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
}
BENCHMARK(BareExchange)->Unit(benchmark::kMicrosecond);

// Writes one byte of every cache line of 64 MiB, more than any cache here
// holds, so that what the next pass touches comes from memory again.
void Evict() {
  static std::vector<char> sweep(std::size_t{64} << 20, 1);
  for (std::size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
  benchmark::ClobberMemory();
}

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times `pass` (true: done) on a cold cache, by the thread's CPU time.
template <class Pass>
void RunCold(benchmark::State& state, Pass pass) {
  if (!pass()) return state.SkipWithError("first pass failed");
  for (auto _ : state) {
    Evict();
    const double began = ThreadCpuSeconds();
    const bool done = pass();
    state.SetIterationTime(ThreadCpuSeconds() - began);
    if (!done) return state.SkipWithError("pass failed");
  }
}

void ColdControlPass(benchmark::State& state) {
  LoopbackCore core;
  core.SetDesired("50");
  auto d = makeDriver(core, std::make_shared<testkit::FakePublisher>());
  RunCold(state, [&] { return d->applyDesiredControl().has_value(); });
}
BENCHMARK(ColdControlPass)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

void ColdBareExchange(benchmark::State& state) {
  LoopbackCore core;
  core.SetDesired("50");
  BareLookup lookup(core);
  RunCold(state, [&] { return lookup.Once(); });
}
BENCHMARK(ColdBareExchange)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Figures of the desired-control path against a loopback core:
//   DesiredValueToReport  the time from a new desired brightness in the core's
//                         device record to the driver's report of it (one
//                         250 ms tick at most, about half a tick on average);
//   IdleControlPass       the cost of one pass that finds nothing to change
//                         (CPU time is the calling thread's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();

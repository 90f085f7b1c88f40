// Figures of the desired-control path against a loopback core:
//   DesiredValueToReport  the time from a new desired brightness in the core's
//                         device record to the driver's report of it (one
//                         250 ms tick at most, about half a tick on average);
//   IdleControlPass       the cost of one pass that finds nothing to change
//                         (CPU time is the calling thread's).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "corelink/http_core_link.hpp"
#include "driver/driver.hpp"
#include "driversdk/deps.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The device lookup serves the current record; polls are held for their
// wait (or until shutdown); announcements are accepted.
class LoopbackCore {
 public:
  LoopbackCore() {
    server_.set_tcp_nodelay(true);
    server_.Get("/v1/devices", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(record_, "application/json");
    });
    server_.Get("/v1/driver-messages", [this](const httplib::Request& req, httplib::Response& res) {
      const auto wait = std::chrono::milliseconds(
          req.has_param("wait_ms") ? std::stoll(req.get_param_value("wait_ms")) : 0);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, wait, [this] { return closing_; });
      res.set_content(R"({"driver_id":"light_dimmer","messages":[]})", "application/json");
    });
    server_.Post("/v1/driver-messages", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"delivered_to":[],"messages":[]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() that comes before the server runs would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackCore() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      cv_.notify_all();
    }
    server_.stop();
    listener_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void SetDesired(const std::string& value) {
    std::lock_guard lock(mu_);
    record_ = R"({"meta_json":{"controls":{"brightness":)" + value + "}}}";
  }

 private:
  httplib::Server server_;
  std::thread listener_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::string record_ = "{}";
};

// Lets the benchmark wait for the report of one USER value.
class WatchingPublisher final : public driversdk::Publisher {
 public:
  void Expect(std::string value) {
    std::lock_guard lock(mu_);
    expected_ = std::move(value);
    seen_ = false;
  }
  bool WaitSeen(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return seen_; });
  }

  driversdk::Result<void> PublishVariable(const driversdk::Context&,
                                          driversdk::VariableUpdate v) override {
    std::lock_guard lock(mu_);
    if (v.Source == "USER" && v.Value == expected_) {
      seen_ = true;
      cv_.notify_all();
    }
    return {};
  }
  driversdk::Result<void> PublishEvent(const driversdk::Context&, driversdk::DeviceEvent) override {
    return {};
  }
  driversdk::Result<void> PublishState(const driversdk::Context&, driversdk::StateUpdate) override {
    return {};
  }
  driversdk::Result<void> UpsertDevice(const driversdk::Context&,
                                       driversdk::DeviceDescriptor) override {
    return {};
  }
  driversdk::Result<void> UpsertEndpoints(const driversdk::Context&, std::string,
                                          std::vector<driversdk::Endpoint>) override {
    return {};
  }
  driversdk::Result<void> UpsertVariables(const driversdk::Context&, std::string,
                                          std::vector<driversdk::Variable>) override {
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string expected_;
  bool seen_ = false;
};

std::unique_ptr<driver::LightDimmerDriver> makeDriver(
    const LoopbackCore& core, std::shared_ptr<WatchingPublisher> publisher) {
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
  auto publisher = std::make_shared<WatchingPublisher>();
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
    publisher->Expect(value);
    const auto began = Clock::now();
    core.SetDesired(value);
    if (!publisher->WaitSeen(std::chrono::seconds(5))) {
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
  auto d = makeDriver(core, std::make_shared<WatchingPublisher>());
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

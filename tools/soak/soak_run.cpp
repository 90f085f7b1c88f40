/*
 * Runs the driver against a development core and judges how it gets through faults. Start-up
 * launches the core, puts a relay in front of each of its two ports and gives the driver only the
 * relay addresses, while the harness itself talks to the core directly. The steps then switch a
 * fault on and off, or send a burst of messages, and read the core's journal to see which values
 * the driver reported. Liveness is checked throughout, and the first check that finds the driver
 * gone records how it ended. Results and resource figures gather in one report, completed by a
 * timed stop.
 */
#include "soak_run.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "core_client.hpp"
#include "driversdk/thread_annotations.hpp"
#include "testkit/child_process.hpp"
#include "testkit/dev_core.hpp"
#include "testkit/net_relay.hpp"

namespace soak {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The figures in these texts are written out by hand, so they have to change together with kSlow
// and kBurst.
const char* Name(Fault f) {
  switch (f) {
    case Fault::HttpDown:
      return "http down";
    case Fault::HttpSlow:
      return "http slow (1500 ms)";
    case Fault::HttpGarbage:
      return "http garbage";
    case Fault::Http5xx:
      return "http 503";
    case Fault::GrpcRestart:
      return "grpc stop/restart";
    case Fault::BusBurst:
      return "bus burst (500)";
  }
  return "?";
}

namespace {

constexpr const char* kDeviceId = "5e0a4c1d-50a7-4d1e-9c2b-0d1ea5e0a4c1";
constexpr const char* kPeer = "soak_peer";
constexpr const char* kStatusLine = R"({"status":"stopped"})";
constexpr int kBurst = 500;
constexpr milliseconds kSlow{1500};
// The longest a recovery is awaited, and what counts as recovered in time:
// 5 s for both sides (the HTTP side looks up every 250 ms; telemetry flows
// again within 5 s of the core's return, however long it was away).
constexpr milliseconds kRecoveryWait{30'000};
// A recovery that takes between this limit and kRecoveryWait is still measured and fails as too
// slow; past kRecoveryWait there is no figure at all.
constexpr milliseconds kHttpRecoveryLimit{5'000};
constexpr milliseconds kGrpcRecoveryLimit{5'000};
constexpr milliseconds kBurstLimit{20'000};

// Collects the driver's output: the status lines, a tail for the report,
// and everything into the log file.
class DriverOutput {
 public:
  explicit DriverOutput(const std::string& logPath) {
    if (!logPath.empty()) log_.open(logPath, std::ios::trunc);
  }
  void Line(std::string_view line) {
    const driversdk::MutexLock lock(mu_);
    // Only a line equal to the whole text counts; the same words inside a longer line do not.
    if (line == kStatusLine) ++stopped_;
    tail_.emplace_back(line);
    if (tail_.size() > 20) tail_.pop_front();
    // Without a path the stream was never opened: the first write fails, and this check then skips
    // the later ones.
    if (log_) log_ << line << '\n';
  }
  int Stopped() {
    const driversdk::MutexLock lock(mu_);
    return stopped_;
  }
  std::vector<std::string> Tail() {
    const driversdk::MutexLock lock(mu_);
    return {tail_.begin(), tail_.end()};
  }

 private:
  driversdk::Mutex mu_;
  std::ofstream log_ DRIVERSDK_GUARDED_BY(mu_);
  int stopped_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  std::deque<std::string> tail_ DRIVERSDK_GUARDED_BY(mu_);
};

// Holds the state of one run. The options and the report are references to the caller's objects,
// which have to outlive it.
class Soak {
 public:
  Soak(const Options& o, RunReport& r) : opts_(o), report_(r), output_(o.driverLog) {}
  void Run();

 private:
  bool start();
  bool alive();
  // Whole numbers from 1 to 98, starting 38, 75, 14. As 37 and 98 share no factor, 98 calls in a
  // row give different values, so a reported value tells which request it answers.
  double freshValue() { return 1 + static_cast<double>((++k_ * 37) % 98); }
  void sampleUsage();
  StepResult held(Fault f);
  StepResult burst();
  void setFault(Fault f, bool on);
  // Sets fresh desired values once a second from `since` and waits for the
  // first one reported: its arrival in ms after `sinceUnixMs`.
  std::optional<std::int64_t> awaitRecovery(std::int64_t sinceUnixMs, std::string& note);
  void stop();

  const Options& opts_;
  RunReport& report_;
  DriverOutput output_;
  std::optional<testkit::DevCore> core_;
  // Declared after output_ and so destroyed before it: the driver's line callback writes into
  // output_.
  testkit::ChildProcess driver_;
  std::unique_ptr<testkit::NetRelay> httpProxy_, grpcProxy_;
  std::unique_ptr<CoreClient> client_;
  std::filesystem::path config_;
  long k_ = 0;
};

// More than a query: the first call that finds the driver gone stores how it ended. Later calls
// leave that record alone.
bool Soak::alive() {
  if (driver_.Running()) return true;
  if (report_.driverAlive) {
    report_.driverAlive = false;
    auto e = driver_.WaitExit(1s);
    report_.driverEnd = e ? e->Text() : "ended";
  }
  return false;
}

void Soak::sampleUsage() {
  // A failed reading is dropped, since this only raises the maxima and the step has its own
  // verdict.
  auto u = ReadUsage(driver_.Pid());
  if (!u) return;
  report_.usageMax.rssKiB = std::max(report_.usageMax.rssKiB, u->rssKiB);
  report_.usageMax.fds = std::max(report_.usageMax.fds, u->fds);
}

// The order is fixed by the ports: the core's are needed for the relays, and the relays' for the
// driver's environment. On failure the reason is in startFailure and the result is false; Run
// cleans up whatever had been started.
bool Soak::start() {
  auto core =
      testkit::StartDevCore({.path = opts_.devCore, .output = testkit::Output::kMerged}, 10s);
  if (!core)
    return report_.startFailure = "dev_core did not start: " + core.error().message(), false;
  core_ = std::move(*core);
  const auto grpcPort = static_cast<std::uint16_t>(core_->grpcPort);
  const auto httpPort = static_cast<std::uint16_t>(core_->httpPort);
  auto hp = testkit::NetRelay::Start(httpPort);
  auto gp = testkit::NetRelay::Start(grpcPort);
  if (!hp || !gp) {
    return report_.startFailure = "proxy: " + (hp ? gp.error() : hp.error()).message(), false;
  }
  httpProxy_ = std::move(*hp);
  grpcProxy_ = std::move(*gp);
  // This is the core's own port, not the relay's, so the harness can still set values and read the
  // journal while the driver is cut off.
  client_ = std::make_unique<CoreClient>(httpPort, kDeviceId);

  // The process id in the name keeps runs side by side from sharing a file.
  config_ =
      std::filesystem::temp_directory_path() / ("soak-light-" + std::to_string(getpid()) + ".json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the driver starts.
  std::ofstream(config_) << R"({"initial_brightness":50})";
  auto driver = testkit::ChildProcess::Start({
      .path = opts_.driver,
      .args = {"-device_id", kDeviceId, "-config", config_.string()},
      // The gRPC side by name, resolved as on a controller: its outages also
      // try the driver's resolving again.
      .env = {{"CORE_GRPC_ADDR", "localhost:" + std::to_string(grpcProxy_->Port())},
              {"CORE_HTTP_ADDR", "http://" + httpProxy_->Address()}},
      // Nothing of the caller's environment may redirect the driver.
      .unsetEnv = {"CONTROLLER_CORE_GRPC_ADDR", "GRPC_ADDR", "CONTROLLER_CORE_HTTP_ADDR",
                   "DRIVER_ID", "EXTERNAL_DEVICE_KEY"},
      .output = testkit::Output::kMerged,
      .onLine = [this](std::string_view l) { output_.Line(l); },
  });
  if (!driver) return report_.startFailure = driver.error().message(), false;
  driver_ = std::move(*driver);
  report_.driverAlive = true;

  // Warm-up: the first report, then a desired value followed, then a few
  // seconds of ordinary work before the first measurement.
  const auto t0 = UnixMsNow();
  std::string note;
  // The same wait as after a fault: a value set now has to come back as a report, which shows that
  // both connections work.
  if (!awaitRecovery(t0, note)) return report_.startFailure = "warm-up: " + note, false;
  const auto warmEnd = Clock::now() + 5s;
  while (Clock::now() < warmEnd && alive()) {
    (void)client_->SetDesired(freshValue());
    (void)client_->Samples(0, 500ms);
  }
  // Taken after the warm-up, so that growth while starting is not counted against the driver.
  auto u = ReadUsage(driver_.Pid());
  if (!u) return report_.startFailure = u.error().message(), false;
  report_.usageStart = report_.usageMax = *u;
  return true;
}

// Outages are made by the relays, bad HTTP answers by the core on the client's request. A burst
// has nothing to switch. A failed switch is only printed; if the fault did not take hold, the held
// step shows it as not effective.
void Soak::setFault(Fault f, bool on) {
  driversdk::Result<void> r;
  switch (f) {
    case Fault::HttpDown:
      r = httpProxy_->SetDown(on);
      break;
    case Fault::GrpcRestart:
      r = grpcProxy_->SetDown(on);
      break;
    case Fault::HttpSlow:
      r = client_->SetHttpFault(on ? "slow" : "ok", kSlow);
      break;
    case Fault::HttpGarbage:
      r = client_->SetHttpFault(on ? "garbage" : "ok", kSlow);
      break;
    case Fault::Http5xx:
      r = client_->SetHttpFault(on ? "5xx" : "ok", kSlow);
      break;
    case Fault::BusBurst:
      break;
  }
  if (!r) std::cerr << "soak: cannot switch " << Name(f) << ": " << r.error().message() << "\n";
}

std::optional<std::int64_t> Soak::awaitRecovery(std::int64_t sinceUnixMs, std::string& note) {
  // Reading starts at the present end of the journal, so reports from before this call cannot pass
  // for a recovery.
  auto after = client_->JournalEnd();
  if (!after) return note = after.error().message(), std::nullopt;
  std::int64_t pos = *after;
  std::set<double> wanted;
  const auto deadline = Clock::now() + kRecoveryWait;
  auto nextSet = Clock::now();
  while (alive()) {
    const auto now = Clock::now();
    if (now >= deadline) return note = "no report within 30 s", std::nullopt;
    if (now >= nextSet) {
      const double v = freshValue();
      if (auto r = client_->SetDesired(v); !r) return note = r.error().message(), std::nullopt;
      // Earlier values stay wanted, so a late report of the first value counts even after a second
      // was set.
      wanted.insert(v);
      nextSet = now + 1s;
    }
    // Waits no longer than until the next value is due or the deadline, whichever comes first, so
    // at most one second.
    auto page = client_->Samples(
        pos, std::chrono::duration_cast<milliseconds>(std::min(nextSet, deadline) - now));
    if (!page) return note = page.error().message(), std::nullopt;
    pos = page->nextAfter;
    for (const Sample& s : page->entries) {
      if (s.source == "USER" && wanted.contains(s.value)) return s.receivedUnixMs - sinceUnixMs;
    }
  }
  note = "driver ended";
  return std::nullopt;
}

StepResult Soak::held(Fault f) {
  StepResult r;
  r.fault = f;
  // Marked before the fault is switched on, so that a report arriving during the switch is read
  // too.
  auto after = client_->JournalEnd();
  if (!after) return r.note = after.error().message(), r;
  std::int64_t pos = *after;
  std::set<double> setDuringFault;
  bool leaked = false;
  setFault(f, true);
  const auto end = Clock::now() + report_.hold;
  while (Clock::now() < end && alive()) {
    const double v = freshValue();
    // Only values the core accepted are looked for. If it accepted none, the step proved nothing
    // and is not effective.
    if (client_->SetDesired(v)) setDuringFault.insert(v);
    const auto wait = std::min(Clock::now() + 1s, end) - Clock::now();
    auto page = client_->Samples(pos, std::chrono::duration_cast<milliseconds>(wait));
    // A failed read does not end the step; the next round asks again from the same position.
    if (!page) continue;
    pos = page->nextAfter;
    for (const Sample& s : page->entries) {
      if (s.source == "USER" && setDuringFault.contains(s.value)) leaked = true;
    }
  }
  // Measured before the fault is cleared, to catch what the driver holds during the outage.
  sampleUsage();
  setFault(f, false);
  // Taken after the switch returns, so the time spent switching is not part of the recovery.
  const auto cleared = UnixMsNow();
  r.effective = !leaked && !setDuringFault.empty();
  r.recoveryMs = awaitRecovery(cleared, r.note);
  const auto limit = f == Fault::GrpcRestart ? kGrpcRecoveryLimit : kHttpRecoveryLimit;
  // For example, 6200 ms against a limit of 5000 leaves the figure in place and fails the step.
  // The next check may replace this note, as a fault without effect makes the recovery time
  // meaningless.
  if (r.recoveryMs && *r.recoveryMs > limit.count()) r.note = "recovered too slowly";
  if (!r.effective) r.note = "the fault did not cut the driver off";
  r.pass = r.effective && r.recoveryMs && *r.recoveryMs <= limit.count() && alive();
  return r;
}

StepResult Soak::burst() {
  StepResult r;
  r.fault = Fault::BusBurst;
  // Without a desired value the lookups leave adopted messages alone.
  if (auto ok = client_->SetDesired(std::nullopt); !ok) return r.note = ok.error().message(), r;
  // Let a lookup that was under way with the old value end first: one
  // deadline's worth of time.
  std::this_thread::sleep_for(1s);
  auto after = client_->JournalEnd();
  if (!after) return r.note = after.error().message(), r;
  std::int64_t pos = *after;
  // Runs from 0.25 to 99.25 and then repeats; message 137 carries 37.25. The quarter sets these
  // values apart from the whole numbers of freshValue, and it is exact in binary, so comparing
  // with == works.
  const auto value = [](int i) { return 0.25 + (i % 100); };
  const auto t0 = UnixMsNow();
  for (int i = 0; i < kBurst; ++i) {
    if (auto ok = client_->SendDimmingSet(kPeer, "light_dimmer", value(i)); !ok) {
      return r.note = ok.error().message(), r;
    }
  }
  const auto deadline = Clock::now() + kRecoveryWait;
  bool last = false;
  while (!last && Clock::now() < deadline && alive()) {
    auto page =
        client_->Samples(pos, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    if (!page) return r.note = page.error().message(), r;
    pos = page->nextAfter;
    for (const Sample& s : page->entries) {
      if (s.source != "DRIVER") continue;
      // Messages are handled in order, each reported once.
      if (s.value == value(r.adopted)) ++r.adopted;
      if (r.adopted == kBurst) {
        last = true;
        // The time runs from before the first message was sent to the report of the last one.
        r.recoveryMs = s.receivedUnixMs - t0;
      }
    }
  }
  sampleUsage();
  // adopted is also the index of the next message expected, so a lost one holds up the count until
  // its value comes round again. If message 137 is missing, the count resumes at message 237 and
  // ends at 400.
  r.effective = r.adopted == kBurst;
  if (!r.effective) r.note = std::to_string(r.adopted) + " of 500 adopted in order";
  r.pass = r.effective && r.recoveryMs && *r.recoveryMs <= kBurstLimit.count() && alive();
  return r;
}

void Soak::stop() {
  // A last look with every fault cleared, once the driver has settled.
  std::string note;
  (void)awaitRecovery(UnixMsNow(), note);
  // The end figures come after the wait above, so they compare with usageStart, also taken in
  // ordinary work.
  if (auto u = ReadUsage(driver_.Pid())) {
    report_.usageEnd = *u;
    report_.usageMeasured = true;
    sampleUsage();
  }
  const auto t0 = Clock::now();
  driver_.Signal(SIGTERM);
  // The message loop sees the stop only between polls, 10 s apart at most.
  auto e = driver_.WaitExit(20s);
  report_.stopSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  report_.stopText = e ? e->Text() : "still running 20 s after SIGTERM";
  // Stays empty if the wait ran out or the end carries no exit code; stopText tells which.
  if (e && e->code) report_.stopStatus = e->code;
  report_.stoppedLines = output_.Stopped();
}

void Soak::Run() {
  if (start()) {
    // A fifth of the duration less 5 s, kept within 5 to 25 s: 600 s gives 25, 120 s gives 19, and
    // 40 s gives 5.
    report_.hold = opts_.hold.count() > 0
                       ? opts_.hold
                       : std::clamp(opts_.duration / 5 - 5s, std::chrono::seconds(5), 25s);
    const auto end = Clock::now() + opts_.duration;
    constexpr std::size_t kSteps = std::size(kCycle);
    // Every fault at least once; after that, steps while the time allows.
    for (std::size_t i = 0; alive(); ++i) {
      const Fault f = kCycle[i % kSteps];
      const auto need = f == Fault::BusBurst ? 5s : report_.hold + 5s;
      // With a hold of 25 s a step needs 30 s, so none is begun with 20 s left. The first round
      // ignores the clock, and a short run can therefore outlast its duration.
      if (i >= kSteps && Clock::now() + need > end) break;
      StepResult s = f == Fault::BusBurst ? burst() : held(f);
      std::cout << "soak: " << Name(f) << ": " << (s.pass ? "pass" : "FAIL");
      if (s.recoveryMs) std::cout << ", reported again after " << *s.recoveryMs << " ms";
      if (!s.note.empty()) std::cout << " (" << s.note << ")";
      std::cout << std::endl;
      report_.steps.push_back(std::move(s));
    }
    // A driver that has already ended is not stopped or measured; driverEnd then tells the story.
    if (alive()) stop();
  }
  report_.driverTail = output_.Tail();
  driver_ = testkit::ChildProcess();  // killed if it still runs
  // Empty when the core itself did not start, as is config_ when the start failed before the file
  // was written.
  if (core_) {
    core_->process.Signal(SIGTERM);
    core_->process.WaitExit(10s);
  }
  if (!config_.empty()) std::filesystem::remove(config_);
}

}  // namespace

RunReport Run(const Options& options) {
  RunReport report;
  // The temporary is destroyed at the end of this statement, so nothing refers to the report any
  // more when it is returned.
  Soak(options, report).Run();
  return report;
}

}  // namespace soak

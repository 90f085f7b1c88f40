// The driver executable under a stand-in service manager: the notification
// socket is a test socket (NOTIFY_SOCKET), the watchdog's interval comes from
// WATCHDOG_USEC, and the journal's stream is a file whose device and inode
// JOURNAL_STREAM names (or not).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/env_and_lines.hpp"
#include "testkit/child_process.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/notify_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using testkit::IsLogLine;

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::CoreRecord;
using testkit::Datagram;
using testkit::Env;
using testkit::IsOk;
using testkit::LoopbackCore;
using testkit::NotifyListener;

const std::string kDriverPath = LIGHT_DIMMER_DRIVER_PATH;
const std::string kStatusLine = R"({"status":"stopped"})";
const testkit::CoreOptions kCore{.idleHold = 100ms};

// Generous limits: the machine may be busy with other builds.
constexpr auto kExitWait = 30s;
constexpr auto kWait = 15s;

class NotifyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(config_) << ""; }

  // Starts the driver with `env` as its whole environment.
  driversdk::Result<ChildProcess> Start(const Env& env, testkit::Output output = {},
                                        const std::string& config = "") {
    auto child = ChildProcess::Start({
        .path = kDriverPath,
        .args = {"-device_id", "dev-1", "-config", config.empty() ? config_ : config},
        .env = env,
        .inheritEnv = false,
        .output = output,
        .logPath = (dir_ / "out.log").string(),
    });
    EXPECT_THAT(child, IsOk());
    return child;
  }

  // The core's addresses and the test socket, then `extra`.
  Env EnvFor(const LoopbackCore& core, const Env& extra = {}) const {
    Env env = {{"CORE_GRPC_ADDR", core.GRPCAddr()},
               {"CORE_HTTP_ADDR", core.URL()},
               {"NOTIFY_SOCKET", listener_.Name()}};
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Takes datagrams until one satisfies `match`; those taken before it are
  // added to `seen` when given.
  std::optional<Datagram> NextWhere(const std::function<bool(const Datagram&)>& match,
                                    std::chrono::milliseconds limit = kWait,
                                    std::vector<Datagram>* seen = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<Datagram> d = listener_.Next(std::max(left, 1ms));
      if (!d) continue;
      if (match(*d)) return d;
      if (seen) seen->push_back(*d);
    }
    return std::nullopt;
  }
  std::optional<Datagram> NextWith(const std::string& line, std::chrono::milliseconds limit = kWait,
                                   std::vector<Datagram>* seen = nullptr) {
    return NextWhere([&](const Datagram& d) { return d.Has(line); }, limit, seen);
  }

  // Every datagram still queued.
  std::vector<Datagram> Drain() {
    std::vector<Datagram> out;
    while (auto d = listener_.Next(0ms)) out.push_back(*d);
    return out;
  }

  testkit::TempDir dir_{"notify_process_test"};
  std::string config_ = (dir_ / "config.json").string();
  NotifyListener listener_{(dir_ / "notify").string()};
};

// READY=1 comes once the initial report has reached the core, with the first
// status line; STOPPING=1 comes when the signal arrives, while the open poll
// still holds up the stop, so before the status line; nothing after it.
TEST_F(NotifyProcessTest, ReadyAfterTheInitialReportAndStoppingBeforeTheStatusLine) {
  LoopbackCore core(kCore);
  core.HoldPolls();
  auto child = Start(EnvFor(core));
  ASSERT_TRUE(child);

  std::vector<Datagram> before;
  auto ready = NextWith("READY=1", kWait, &before);
  ASSERT_TRUE(ready) << child->Stderr();
  EXPECT_TRUE(before.empty()) << before.front().text;
  EXPECT_FALSE(core.State().telemetry.empty()) << "READY=1 before the initial report";
  EXPECT_EQ(ready->Value("STATUS"), "brightness 100 %; core: telemetry ok");

  ASSERT_TRUE(core.WaitFor([](const CoreRecord& r) { return r.OpenPolls() > 0; }, kWait));
  ASSERT_TRUE(child->WaitUntilCatching({SIGINT, SIGTERM}, kWait));
  child->Signal(SIGTERM);
  std::vector<Datagram> running;
  auto stopping = NextWith("STOPPING=1", kWait, &running);
  ASSERT_TRUE(stopping);
  for (const Datagram& d : running) EXPECT_FALSE(d.Has("READY=1")) << d.text;
  for (const auto& line : child->Lines()) EXPECT_NE(line.text, kStatusLine);

  core.ReleaseHolds();
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  auto lines = child->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, kStatusLine);
  const auto after = Drain();
  EXPECT_TRUE(after.empty()) << after.front().text;
}

// A service manager busy with many services: its queue is full when the
// driver is ready. READY=1 is not lost: it goes out once there is room.
TEST_F(NotifyProcessTest, ReadyWaitsForRoomInAFullQueue) {
  LoopbackCore core(kCore);
  auto filled = listener_.FillQueue();
  ASSERT_THAT(filled, IsOk());
  ASSERT_GT(*filled, 0);
  auto child = Start(EnvFor(core));
  ASSERT_TRUE(child);
  // The first try found the queue full.
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) {
        return l.find(" DEBUG notify socket unusable [socket ") != l.npos &&
               l.ends_with(" err send: Resource temporarily unavailable]");
      },
      kWait))
      << child->Stderr();
  std::vector<Datagram> fill;
  auto ready = NextWith("READY=1", kWait, &fill);
  ASSERT_TRUE(ready);
  // Behind every datagram of the full queue.
  EXPECT_EQ(fill.size(), static_cast<std::size_t>(*filled));
  for (const Datagram& d : fill) EXPECT_EQ(d.text, "FILL");
  // With the status line of the moment it went out.
  EXPECT_TRUE(
      ready->Value("STATUS").value_or("").starts_with("brightness 100 %; core: telemetry ok"))
      << ready->text;
}

// A hand-made abstract socket, as a service manager may pass one.
TEST_F(NotifyProcessTest, AbstractSocketName) {
  LoopbackCore core(kCore);
  NotifyListener abstract("@notify_process_test." + std::to_string(::getpid()));
  auto child = Start(EnvFor(core, {{"NOTIFY_SOCKET", abstract.Name()}}));
  ASSERT_TRUE(child);
  std::optional<Datagram> ready;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!ready && std::chrono::steady_clock::now() < deadline) ready = abstract.Next(100ms);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->Has("READY=1")) << ready->text;
}

// With a watchdog of 2 s, a keep-alive about every second: never a gap the
// watchdog would punish, and no flood either.
TEST_F(NotifyProcessTest, KeepAlivesEveryHalfWatchdogInterval) {
  LoopbackCore core(kCore);
  auto child = Start(EnvFor(core, {{"WATCHDOG_USEC", "2000000"}}));
  ASSERT_TRUE(child);
  auto ready = NextWith("READY=1");
  ASSERT_TRUE(ready);
  std::vector<std::chrono::steady_clock::time_point> at = {ready->receivedAt};
  for (int i = 0; i < 6; ++i) {
    auto keepAlive = NextWith("WATCHDOG=1", 5s);
    ASSERT_TRUE(keepAlive) << "keep-alive " << i;
    at.push_back(keepAlive->receivedAt);
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_LT(at[i] - at[i - 1], 2s) << "gap before keep-alive " << i;
    if (i > 1) {
      EXPECT_GT(at[i] - at[i - 1], 500ms) << "gap before keep-alive " << i;
    }
  }
  child->Signal(SIGTERM);
  EXPECT_TRUE(NextWith("STOPPING=1"));
}

// The status line follows the core: lookups that fail, then a core that is
// gone altogether.
TEST_F(NotifyProcessTest, StatusFollowsTheCore) {
  LoopbackCore core(kCore);
  core.SetDesiredBrightness(40);
  auto child = Start(EnvFor(core));
  ASSERT_TRUE(child);
  auto status = [this](const std::string& text) {
    return NextWhere(
        [&](const Datagram& d) {
          auto s = d.Value("STATUS");
          return s && s->find(text) != std::string::npos;
        },
        kWait);
  };
  auto healthy = status("brightness 40 %; core: telemetry ok, lookups ok, bus ok");
  ASSERT_TRUE(healthy);

  core.SetDeviceReply({500, "", 0ms});
  auto failing = status("lookups failing, bus ok");
  ASSERT_TRUE(failing);
  EXPECT_EQ(failing->Value("STATUS"),
            "brightness 40 %; core: telemetry ok, lookups failing, bus ok");
  // At most one status a second.
  EXPECT_GE(failing->receivedAt - healthy->receivedAt, 900ms);

  core.Stop();
  auto away = status("; core unreachable since ");
  ASSERT_TRUE(away);
  EXPECT_TRUE(std::regex_match(
      *away->Value("STATUS"),
      std::regex(R"(brightness 40 %; core unreachable since \d\d:\d\d:\d\d: telemetry ok, )"
                 R"(lookups failing, bus failing)")))
      << *away->Value("STATUS");
  child->Signal(SIGTERM);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
}

// A socket that is not there: one debug line, and the driver runs and stops
// as ever.
TEST_F(NotifyProcessTest, MissingSocketCostsOneDebugLine) {
  LoopbackCore core(kCore);
  const std::string missing = (dir_ / "missing").string();
  auto child = Start(EnvFor(core, {{"NOTIFY_SOCKET", missing}, {"WATCHDOG_USEC", "200000"}}));
  ASSERT_TRUE(child);
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& r) { return !r.lookups.empty(); }, kWait));
  ASSERT_TRUE(child->WaitUntilCatching({SIGINT, SIGTERM}, kWait));
  child->Signal(SIGTERM);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);
  EXPECT_EQ(child->Stderr(), "");
  int debugLines = 0;
  auto lines = child->Lines();
  for (const auto& line : lines) {
    if (line.text.find(" DEBUG notify socket unusable [socket " + missing + " err ") !=
        std::string::npos) {
      ++debugLines;
    }
  }
  EXPECT_EQ(debugLines, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, kStatusLine);
}

// --- A failed start-up tells the service manager nothing -------------------------

struct FailedStartupCase {
  std::string name;
  bool configMissing;
  Env env;  // besides NOTIFY_SOCKET
};
void PrintTo(const FailedStartupCase& c, std::ostream* os) { *os << c.name; }

class FailedStartupTest : public NotifyProcessTest,
                          public ::testing::WithParamInterface<FailedStartupCase> {};

TEST_P(FailedStartupTest, SendsNothing) {
  testkit::RefusingPort refusing;
  Env env = {{"NOTIFY_SOCKET", listener_.Name()}, {"WATCHDOG_USEC", "200000"}};
  for (auto [name, value] : GetParam().env) {
    if (value == "@refusing") value = refusing.Address();
    env[name] = value;
  }
  auto child =
      Start(env, {}, GetParam().configMissing ? (dir_ / "missing.json").string() : std::string());
  ASSERT_TRUE(child);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 2);
  EXPECT_NE(child->Stderr(), "");
  EXPECT_TRUE(child->Lines().empty());
  const auto sent = Drain();
  EXPECT_TRUE(sent.empty()) << sent.front().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailedStartupTest,
    ::testing::Values(FailedStartupCase{"ConfigMissing", true, {{"CORE_GRPC_ADDR", "@refusing"}}},
                      FailedStartupCase{"NoCoreAddress", false, {}},
                      // Retried until the 5 s connect deadline.
                      FailedStartupCase{"CoreRefuses", false, {{"CORE_GRPC_ADDR", "@refusing"}}}),
    [](const auto& test) { return test.param.name; });

// --- Journal priorities ---------------------------------------------------------------

enum class Stream { kNamesStdout, kNamesAnotherFile, kUnset };

class JournalStreamTest : public NotifyProcessTest, public ::testing::WithParamInterface<Stream> {};

// Standard output is a file the child opens itself (without replacing it),
// so its device and inode are known before it starts. A warning (refused
// telemetry) and debug lines (failed polls) are written.
TEST_P(JournalStreamTest, PrefixesOnlyWhenStdoutIsTheNamedStream) {
  auto journalStream = [](const std::string& path) {
    std::ofstream(path) << "";
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  };
  LoopbackCore core(kCore);
  core.SetTelemetryReply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core refuses telemetry"));
  core.SetPollHandler([](std::int64_t) { return testkit::HttpReply{503, "", 0ms}; });
  Env env = EnvFor(core);
  env.erase("NOTIFY_SOCKET");
  if (GetParam() == Stream::kNamesStdout) {
    env["JOURNAL_STREAM"] = journalStream((dir_ / "out.log").string());
  } else if (GetParam() == Stream::kNamesAnotherFile) {
    env["JOURNAL_STREAM"] = journalStream((dir_ / "other.log").string());
  }
  auto child = Start(env, testkit::Output::kLogFile);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) { return l.find("DEBUG driver-messages poll failed") != l.npos; },
      kWait));
  ASSERT_TRUE(child->WaitUntilCatching({SIGINT, SIGTERM}, kWait));
  child->Signal(SIGTERM);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0);

  std::ifstream log(child->LogPath());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), kStatusLine);
  lines.pop_back();
  bool sawWarn = false, sawDebug = false;
  for (std::string line : lines) {
    if (GetParam() == Stream::kNamesStdout) {
      const std::string priority = line.substr(0, 3);
      line.erase(0, 3);
      const std::string level = line.substr(27, line.find(' ', 27) - 27);
      const std::string expected = level == "DEBUG"  ? "<7>"
                                   : level == "INFO" ? "<6>"
                                   : level == "WARN" ? "<4>"
                                                     : "<3>";
      EXPECT_EQ(priority, expected) << line;
    }
    EXPECT_TRUE(IsLogLine(line)) << line;
    sawWarn |= line.find(" WARN publish telemetry failed ") != std::string::npos;
    sawDebug |= line.find(" DEBUG driver-messages poll failed ") != std::string::npos;
  }
  EXPECT_TRUE(sawWarn && sawDebug);
}

INSTANTIATE_TEST_SUITE_P(Streams, JournalStreamTest,
                         ::testing::Values(Stream::kNamesStdout, Stream::kNamesAnotherFile,
                                           Stream::kUnset),
                         [](const auto& test) {
                           switch (test.param) {
                             case Stream::kNamesStdout:
                               return std::string("NamesStdout");
                             case Stream::kNamesAnotherFile:
                               return std::string("NamesAnotherFile");
                             default:
                               return std::string("Unset");
                           }
                         });

}  // namespace

// The driver executable end to end: command line, start-up failures,
// environment, reports reaching a stand-in core, and the orderly stop on
// SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/env_and_lines.hpp"
#include "testkit/child_process.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/net_relay.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/silent_name_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tls.hpp"

namespace {

using testkit::IsLogLine;

using namespace std::chrono_literals;
using testkit::ChildProcess;
using testkit::CoreRecord;
using testkit::Env;
using testkit::IsOk;
using testkit::LoopbackCore;

const std::string kDriverPath = LIGHT_DIMMER_DRIVER_PATH;
// The name the process is invoked under, as its usage text shows it.
const std::string kProgram = "dimmer-under-test";
const std::string kUsage = "Usage of " + kProgram +
                           ":\n"
                           "  -config string\n"
                           "    \tPath to config JSON file\n"
                           "  -device_id string\n"
                           "    \tCore device UUID (assigned by controller-core)\n";
const std::string kStatusLine = R"({"status":"stopped"})";

// The core the driver runs against answers an idle poll after 100 ms, so that
// a stopping driver does not wait out a 10 s poll.
const testkit::CoreOptions kCore{.idleHold = 100ms};

// Generous limits: the machine may be busy with other builds.
constexpr auto kExitWait = 30s;
constexpr auto kReportWait = 15s;

std::string Joined(const std::vector<testkit::OutputLine>& lines) {
  std::string text;
  for (const auto& line : lines) text += line.text + "\n";
  return text;
}

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { emptyConfig_ = WriteConfig(""); }

  std::string WriteConfig(const std::string& content) {
    const auto path = dir_ / ("config" + std::to_string(configs_++) + ".json");
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // Starts the driver with `args` and exactly `env` as its environment.
  // With `closeStdout`, nobody reads its standard output.
  driversdk::Result<ChildProcess> Start(const std::vector<std::string>& args, const Env& env,
                                        bool closeStdout = false) {
    auto child = ChildProcess::Start({
        .path = kDriverPath,
        .args = args,
        .argv0 = kProgram,
        .env = env,
        .inheritEnv = false,
        .output = closeStdout ? testkit::Output::kStdoutClosed : testkit::Output::kSeparate,
    });
    EXPECT_THAT(child, IsOk());
    return child;
  }

  // Starts the driver against `core` with an empty configuration; `extra`
  // adds to or replaces the core addresses.
  driversdk::Result<ChildProcess> StartAgainst(const LoopbackCore& core, const Env& extra = {},
                                               const std::string& deviceID = "dev-1",
                                               const std::string& config = "") {
    Env env = {{"CORE_GRPC_ADDR", core.GRPCAddr()}, {"CORE_HTTP_ADDR", core.URL()}};
    for (const auto& [name, value] : extra) env[name] = value;
    return Start({"-device_id", deviceID, "-config", config.empty() ? emptyConfig_ : config}, env);
  }

  // The first telemetry sample, once it has arrived.
  static core::v1::PublishTelemetryRequest FirstTelemetry(const LoopbackCore& core) {
    EXPECT_TRUE(
        core.WaitFor([](const CoreRecord& r) { return !r.telemetry.empty(); }, kReportWait));
    CoreRecord r = core.State();
    return r.telemetry.empty() ? core::v1::PublishTelemetryRequest() : r.telemetry.front().request;
  }

  // Until the process has installed its signal handlers, a signal would
  // simply end it.
  static bool AwaitRunning(const ChildProcess& child) {
    return child.WaitUntilCatching({SIGINT, SIGTERM}, kReportWait);
  }

  // Signals the child and expects the orderly stop: exit 0, nothing on
  // standard error, whole log lines and exactly one status line, last.
  static void ExpectOrderlyStop(ChildProcess& child, int signo) {
    ASSERT_TRUE(AwaitRunning(child));
    child.Signal(signo);
    ExpectOrderlyExit(child);
  }

  static void ExpectOrderlyExit(ChildProcess& child) {
    auto exited = child.WaitExit(kExitWait);
    ASSERT_TRUE(exited) << "the driver did not stop";
    EXPECT_EQ(exited->code, 0);
    EXPECT_EQ(exited->signal, std::nullopt);
    EXPECT_EQ(child.Stderr(), "");
    auto lines = child.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, kStatusLine);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].complete && IsLogLine(lines[i].text))
          << "line " << i << ": " << lines[i].text;
    }
    EXPECT_TRUE(lines.back().complete);
  }

  testkit::TempDir dir_{"driver_process_test"};
  std::string emptyConfig_;
  int configs_ = 0;
};

// --- Command line ----------------------------------------------------------

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  std::string stderrText;
  int status;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public DriverProcessTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, ReportsOnStandardErrorAndExits) {
  const CommandLineCase& c = GetParam();
  auto child = Start(c.args, {});
  ASSERT_TRUE(child);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, c.status) << child->Stderr();
  EXPECT_EQ(child->Stderr(), c.stderrText);
  EXPECT_TRUE(child->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, "missing -device_id\n", 2},
        CommandLineCase{"OnlyDeviceID", {"-device_id", "d1"}, "missing -config path\n", 2},
        CommandLineCase{"EmptyDeviceIDAfterEquals",
                        {"-device_id=", "-config", "/nonexistent/x.json"},
                        "missing -device_id\n",
                        2},
        CommandLineCase{"LastValueWins",
                        {"--device_id=d1", "-config", "c.json", "-device_id", ""},
                        "missing -device_id\n",
                        2},
        CommandLineCase{
            "EmptyConfigPath", {"-device_id", "d1", "--config="}, "missing -config path\n", 2},
        CommandLineCase{"WordBeforeFlags",
                        {"run", "-device_id", "d1", "-config", "c.json"},
                        "missing -device_id\n",
                        2},
        CommandLineCase{"DoubleDashBeforeFlags",
                        {"--", "-device_id", "d1", "-config", "c.json"},
                        "missing -device_id\n",
                        2},
        CommandLineCase{"ConfigMissing",
                        {"-device_id", "d1", "-config", "/nonexistent/x.json"},
                        "open /nonexistent/x.json: no such file or directory\n",
                        2},
        CommandLineCase{"ConfigIsDirectory",
                        {"--device_id", "d1", "--config", "/"},
                        "read /: is a directory\n",
                        2},
        CommandLineCase{"HelpShort", {"-h"}, kUsage, 0},
        CommandLineCase{"HelpLong", {"--help"}, kUsage, 0},
        CommandLineCase{"HelpAfterAFlag", {"-device_id", "d1", "-help"}, kUsage, 0},
        CommandLineCase{"UndefinedFlag", {"-x"}, "flag provided but not defined: -x\n" + kUsage, 2},
        CommandLineCase{"FlagWithoutValue",
                        {"-device_id", "d1", "-config"},
                        "flag needs an argument: -config\n" + kUsage,
                        2},
        CommandLineCase{
            "ThreeDashes", {"---config=c"}, "bad flag syntax: ---config=c\n" + kUsage, 2},
        CommandLineCase{"NameStartsWithEquals", {"-=x"}, "bad flag syntax: -=x\n" + kUsage, 2}),
    [](const auto& test) { return test.param.name; });

// --- Start-up failures -------------------------------------------------------

struct StartupFailureCase {
  std::string name;
  std::string deviceID;
  Env env;
  std::string stderrText;
};
void PrintTo(const StartupFailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailureTest : public DriverProcessTest,
                           public ::testing::WithParamInterface<StartupFailureCase> {};

TEST_P(StartupFailureTest, AbortsWithStatus2) {
  const StartupFailureCase& c = GetParam();
  auto child = Start({"-device_id", c.deviceID, "-config", emptyConfig_}, c.env);
  ASSERT_TRUE(child);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 2) << child->Stderr();
  EXPECT_EQ(child->Stderr(), c.stderrText);
  EXPECT_TRUE(child->Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailureTest,
    ::testing::Values(
        StartupFailureCase{"NoCoreAddress", "d1", {}, "missing coreAddr\n"},
        StartupFailureCase{
            "BlankCoreAddresses",
            "d1",
            {{"CORE_GRPC_ADDR", "  "}, {"CONTROLLER_CORE_GRPC_ADDR", "\t"}, {"GRPC_ADDR", " \n"}},
            "missing coreAddr\n"},
        StartupFailureCase{"BlankDeviceIDWithoutKey",
                           "   ",
                           {{"CORE_GRPC_ADDR", "127.0.0.1:1"}},
                           "missing externalDeviceKey\n"},
        StartupFailureCase{"BlankDeviceIDWithBlankKey",
                           "   ",
                           {{"CORE_GRPC_ADDR", "127.0.0.1:1"}, {"EXTERNAL_DEVICE_KEY", "  "}},
                           "missing externalDeviceKey\n"}),
    [](const auto& test) { return test.param.name; });

TEST_F(DriverProcessTest, ReadsConfigurationBeforeTouchingTheNetwork) {
  testkit::SilentListener core;
  auto child = Start({"-device_id", "d1", "-config", "/nonexistent/x.json"},
                     {{"CORE_GRPC_ADDR", core.Address()}});
  ASSERT_TRUE(child);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 2) << child->Stderr();
  EXPECT_EQ(child->Stderr(), "open /nonexistent/x.json: no such file or directory\n");
  // Any connection the process made would wait in the backlog by now.
  EXPECT_FALSE(core.HasPendingConnection());
}

TEST_F(DriverProcessTest, GivesUpAfterFiveSecondsWithoutCore) {
  testkit::RefusingPort refusing;
  const auto started = std::chrono::steady_clock::now();
  auto child = Start({"-device_id", "d1", "-config", emptyConfig_},
                     {{"CORE_GRPC_ADDR", " " + refusing.Address() + " "}});
  ASSERT_TRUE(child);
  auto exited = child->WaitExit(kExitWait);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 2) << child->Stderr();
  // Refused connections are retried until the 5 s connect deadline.
  EXPECT_GE(elapsed, 4500ms);
  const std::string err = child->Stderr();
  const std::string prefix = "dial core grpc \"" + refusing.Address() + "\": ";
  EXPECT_TRUE(err.starts_with(prefix) && err.size() > prefix.size() + 1 && err.ends_with("\n"))
      << err;
  EXPECT_TRUE(child->Lines().empty());
}

// --- Running -----------------------------------------------------------------

struct InitialReportCase {
  std::string name;
  std::string config;
  double brightness;
};
void PrintTo(const InitialReportCase& c, std::ostream* os) { *os << c.name; }

class InitialReportTest : public DriverProcessTest,
                          public ::testing::WithParamInterface<InitialReportCase> {};

TEST_P(InitialReportTest, ArrivesAsTelemetry) {
  LoopbackCore core(kCore);
  const auto before = std::chrono::system_clock::now();
  auto child = StartAgainst(core, {}, "dev-1", WriteConfig(GetParam().config));
  ASSERT_TRUE(child);
  const core::v1::PublishTelemetryRequest sample = FirstTelemetry(core);
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(sample.metric(), "brightness");
  EXPECT_EQ(sample.value_num(), GetParam().brightness);
  EXPECT_EQ(sample.value_json(), "");
  EXPECT_EQ(sample.endpoint().driver_id(), "light_dimmer");
  EXPECT_EQ(sample.endpoint().external_device_key(), "dev-1");
  EXPECT_EQ(sample.endpoint().external_endpoint_key(), "");
  EXPECT_EQ(sample.tags().size(), 2u);
  EXPECT_EQ(sample.tags().at("quality"), "GOOD");
  EXPECT_EQ(sample.tags().at("source"), "DRIVER");
  auto unixMs = [](auto t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(sample.ts_unix_ms(), unixMs(before) - 1000);
  EXPECT_LE(sample.ts_unix_ms(), unixMs(after) + 1000);

  ExpectOrderlyStop(*child, SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, InitialReportTest,
    ::testing::Values(InitialReportCase{"Empty", "", 100},
                      InitialReportCase{"Given", R"({"initial_brightness":42.5})", 42.5},
                      InitialReportCase{"Clamped", R"({"initial_brightness":150})", 100},
                      InitialReportCase{"Malformed", "{not json", 100}),
    [](const auto& test) { return test.param.name; });

struct IdentityCase {
  std::string name;
  std::string deviceID;
  // Environment besides CORE_HTTP_ADDR; "@" stands for the stand-in's
  // gRPC address.
  Env env;
  std::string driverID;
  std::string externalDeviceKey;
};
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class IdentityTest : public DriverProcessTest,
                     public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(IdentityTest, ReportsUnderResolvedIdentity) {
  const IdentityCase& c = GetParam();
  LoopbackCore core(kCore);
  Env env = {{"CORE_HTTP_ADDR", core.URL()}};
  for (auto [name, value] : c.env) {
    if (auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, core.GRPCAddr());
    env[name] = value;
  }
  auto child = Start({"-device_id", c.deviceID, "-config", emptyConfig_}, env);
  ASSERT_TRUE(child);

  const core::v1::PublishTelemetryRequest sample = FirstTelemetry(core);
  EXPECT_EQ(sample.endpoint().driver_id(), c.driverID);
  EXPECT_EQ(sample.endpoint().external_device_key(), c.externalDeviceKey);
  // The device lookup carries the device id exactly as given, and the bus
  // is always polled as light_dimmer.
  ASSERT_TRUE(core.WaitFor(
      [](const CoreRecord& r) { return !r.lookups.empty() && !r.polls.empty(); }, kReportWait));
  CoreRecord r = core.State();
  EXPECT_EQ(r.lookups.front().id, c.deviceID);
  EXPECT_EQ(r.polls.front().driverID, "light_dimmer");

  ExpectOrderlyStop(*child, SIGTERM);
}

// "127.0.0.1:1" is an address where no core listens: picking it would fail
// the start-up.
INSTANTIATE_TEST_SUITE_P(
    Environment, IdentityTest,
    ::testing::Values(IdentityCase{"FirstChoiceWinsTrimmed",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", " @\t"},
                                    {"CONTROLLER_CORE_GRPC_ADDR", "127.0.0.1:1"},
                                    {"GRPC_ADDR", "127.0.0.1:1"}},
                                   "light_dimmer",
                                   "dev-1"},
                      IdentityCase{"BlankFirstThenController",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", "  "},
                                    {"CONTROLLER_CORE_GRPC_ADDR", "@"},
                                    {"GRPC_ADDR", "127.0.0.1:1"}},
                                   "light_dimmer",
                                   "dev-1"},
                      IdentityCase{"BlankFirstThenGRPCAddr",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", "  "}, {"GRPC_ADDR", "@"}},
                                   "light_dimmer",
                                   "dev-1"},
                      IdentityCase{"DriverID",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", "@"}, {"DRIVER_ID", " other_driver "}},
                                   "other_driver",
                                   "dev-1"},
                      IdentityCase{"BlankDriverID",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", "@"}, {"DRIVER_ID", " "}},
                                   "light_dimmer",
                                   "dev-1"},
                      IdentityCase{"ExternalDeviceKey",
                                   "dev-1",
                                   {{"CORE_GRPC_ADDR", "@"}, {"EXTERNAL_DEVICE_KEY", " key-7 "}},
                                   "light_dimmer",
                                   "key-7"},
                      // The untrimmed device id reaches the publisher, which trims it.
                      IdentityCase{"KeyFallsBackToDeviceID",
                                   " dev-9 ",
                                   {{"CORE_GRPC_ADDR", "@"}},
                                   "light_dimmer",
                                   "dev-9"}),
    [](const auto& test) { return test.param.name; });

TEST_F(DriverProcessTest, FollowsDesiredValueAndAnnouncesAsLightDimmer) {
  LoopbackCore core(kCore);
  core.SetDesiredBrightness(40);
  auto child = StartAgainst(core, {{"DRIVER_ID", "other_driver"}});
  ASSERT_TRUE(child);

  ASSERT_TRUE(core.WaitFor(
      [](const CoreRecord& r) {
        for (const auto& t : r.telemetry) {
          if (t.request.value_num() == 40 && t.request.tags().count("source") &&
              t.request.tags().at("source") == "USER")
            return true;
        }
        return false;
      },
      kReportWait));
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& r) { return !r.posts.empty(); }, kReportWait));
  const std::string post = core.State().posts.front().body;
  EXPECT_NE(post.find(R"("source_driver_id":"light_dimmer")"), std::string::npos) << post;
  EXPECT_NE(post.find(R"("type":"dimming.changed")"), std::string::npos) << post;
  EXPECT_EQ(core.State().telemetry.back().request.endpoint().driver_id(), "other_driver");

  ExpectOrderlyStop(*child, SIGTERM);
}

class StopSignalTest : public DriverProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsInOrder) {
  LoopbackCore core(kCore);
  auto child = StartAgainst(core);
  ASSERT_TRUE(child);
  FirstTelemetry(core);
  ExpectOrderlyStop(*child, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& test) {
                           return std::string(test.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(DriverProcessTest, OpenPollDelaysStatusLineAndFurtherSignalsChangeNothing) {
  LoopbackCore core(kCore);
  core.HoldPolls();
  auto child = StartAgainst(core);
  ASSERT_TRUE(child);
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& r) { return r.OpenPolls() > 0; }, kReportWait));
  ASSERT_TRUE(AwaitRunning(*child));

  child->Signal(SIGTERM);
  child->Signal(SIGINT);
  child->Signal(SIGTERM);
  // Long enough for the rest of the stop to have finished were it not
  // waiting for the poll.
  std::this_thread::sleep_for(1500ms);
  const auto released = std::chrono::steady_clock::now();
  core.ReleaseHolds();

  ExpectOrderlyExit(*child);
  auto lines = child->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_GE(lines.back().arrivedAt, released);
}

TEST_F(DriverProcessTest, OpenPollOutlastsTheShutdownDeadline) {
  LoopbackCore core(kCore);
  core.HoldPolls();  // never released: the poll ends by the driver's own limits
  auto child = StartAgainst(core);
  ASSERT_TRUE(child);
  ASSERT_TRUE(core.WaitFor([](const CoreRecord& r) { return r.OpenPolls() > 0; }, kReportWait));
  ASSERT_TRUE(AwaitRunning(*child));

  const auto signalled = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  ExpectOrderlyExit(*child);
  auto lines = child->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_GT(lines.back().arrivedAt - signalled, 5s);
}

// The core's HTTP side through a relay that splits every write of the core
// and holds the second part back (as a real network does with a TLS record
// larger than a segment, or a segment resent): over http and over https the
// device lookup and the bus poll still come back whole, the announcement
// still goes out, and the stop is as orderly as ever. The pause leaves a new
// https connection (the server's flight, its session tickets and the reply,
// each held back once) inside the lookup's 750 ms.
TEST_F(DriverProcessTest, RepliesInPiecesAreReadWholeOverHttpAndHttps) {
  constexpr auto kPause = 100ms;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    LoopbackCore core(kCore);
    core.SetDesiredBrightness(40);
    core.QueuePollReply(
        {200, LoopbackCore::PollBody({R"({"id":5,"source_driver_id":"scene_ctl","type":)"
                                      R"("dimming.set","payload_json":{"value":63},)"
                                      R"("ts_unix_ms":1700000000000})"})});
    const int httpPort = core.HTTPPort();

    std::unique_ptr<testkit::TestPki> pki;
    std::unique_ptr<testkit::TlsFront> front;
    Env extra;
    int backend = httpPort;
    if (tls) {
      auto made = testkit::TestPki::Create();
      ASSERT_THAT(made, IsOk());
      pki = std::move(*made);
      auto cert = pki->Issue("core", {.dnsNames = {"localhost"}});
      ASSERT_THAT(cert, IsOk());
      front = std::make_unique<testkit::TlsFront>(httpPort, *cert);
      ASSERT_TRUE(front->Start());
      backend = front->Port();
      extra["SSL_CERT_FILE"] = pki->CaFile();
    }
    auto relay = testkit::NetRelay::Start(static_cast<std::uint16_t>(backend));
    ASSERT_THAT(relay, IsOk());
    const testkit::Weather pieces{.splitRandom = true, .splitPause = kPause};
    (*relay)->SetWeather({}, pieces);
    extra["CORE_HTTP_ADDR"] =
        std::string(tls ? "https" : "http") + "://localhost:" + std::to_string((*relay)->Port());

    auto child = StartAgainst(core, extra);
    ASSERT_TRUE(child);
    auto reported = [](double value) {
      return [value](const CoreRecord& r) {
        for (const auto& t : r.telemetry) {
          if (t.request.value_num() == value) return true;
        }
        return false;
      };
    };
    EXPECT_TRUE(core.WaitFor(reported(40), kReportWait)) << "the device lookup";
    EXPECT_TRUE(core.WaitFor(reported(63), kReportWait)) << "the bus poll";
    EXPECT_TRUE(core.WaitFor([](const CoreRecord& r) { return !r.posts.empty(); }, kReportWait))
        << "the announcement";
    EXPECT_GT((*relay)->Splits(), 0);
    ExpectOrderlyStop(*child, SIGTERM);
  }
}

// A core address over https whose server takes the connection and never
// answers the handshake: the lookups end at their deadline, gRPC goes on, and
// the stop waits no longer than for a poll left open over http (the poll's
// 12 s deadline and the 750 ms pause after a failed poll, at worst).
TEST_F(DriverProcessTest, HttpsCoreThatNeverAnswersTheHandshakeHoldsUpNothing) {
  LoopbackCore core(kCore);
  testkit::SilentListener silent;
  auto child = StartAgainst(
      core, {{"CORE_HTTP_ADDR", "https://127.0.0.1:" + std::to_string(silent.Port())}});
  ASSERT_TRUE(child);
  EXPECT_EQ(FirstTelemetry(core).value_num(), 100);
  ASSERT_TRUE(silent.WaitForConnection(kReportWait));
  ASSERT_TRUE(AwaitRunning(*child));

  const auto signalled = std::chrono::steady_clock::now();
  child->Signal(SIGTERM);
  ExpectOrderlyExit(*child);
  auto lines = child->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.back().arrivedAt - signalled, 14s);
}

// The core's gRPC address is a name that only a name service of the system
// knows: `core.localhost`, which nss-myhostname resolves to the loopback,
// in a mount namespace whose nsswitch.conf lists only files and myhostname
// (no entry of /etc/hosts and no DNS server can answer it). The driver
// resolves it as getaddrinfo does, and its reports reach the core.
TEST_F(DriverProcessTest, CoreNameIsResolvedThroughTheSystemsNameServices) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  LoopbackCore core(kCore);
  const std::string nsswitch = (dir_ / "nsswitch.conf").string();
  std::ofstream(nsswitch) << "hosts: files myhostname\n";
  auto child = ChildProcess::Start({
      .path = "/usr/bin/unshare",
      .args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
               "/bin/mount --bind \"$0\" /etc/nsswitch.conf && exec \"$@\"", nsswitch, kDriverPath,
               "-device_id", "dev-1", "-config", emptyConfig_},
      .env = {{"CORE_GRPC_ADDR", "core.localhost:" + std::to_string(core.GRPCPort())},
              {"CORE_HTTP_ADDR", core.URL()}},
      .inheritEnv = false,
  });
  ASSERT_THAT(child, IsOk());
  EXPECT_EQ(FirstTelemetry(core).value_num(), 100) << child->Stderr();
  ExpectOrderlyStop(*child, SIGTERM);
}

std::string FirstLine(const std::filesystem::path& path) {
  std::string line;
  std::ifstream in(path);
  std::getline(in, line);
  return line;
}

// The most threads of a process at any sample over a window: all of them,
// the driver's own (those that keep the name of the process; gRPC names
// its threads, and how many it runs varies by a few over time), and the
// name lookups among them.
struct ThreadCounts {
  std::size_t all = 0;
  std::size_t own = 0;
  std::size_t lookups = 0;
};

ThreadCounts MostThreadsOver(pid_t pid, std::chrono::milliseconds window) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  const std::string name = FirstLine(proc / "comm");
  const auto until = std::chrono::steady_clock::now() + window;
  ThreadCounts most;
  while (std::chrono::steady_clock::now() < until) {
    ThreadCounts now;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string comm = FirstLine(it->path() / "comm");
      ++now.all;
      if (comm == "name lookup") ++now.lookups;
      if (comm == name || comm == "name lookup") ++now.own;
    }
    most.all = std::max(most.all, now.all);
    most.own = std::max(most.own, now.own);
    most.lookups = std::max(most.lookups, now.lookups);
    std::this_thread::sleep_for(100ms);  // a sampling period, not a wait for an event
  }
  return most;
}

// The core's HTTP address is a name, and the only name server the driver
// may ask (its resolv.conf, in a mount namespace of its own) reads every
// query and never answers. Each lookup blocks for the resolver's whole
// timeout; the driver's requests end at their own deadlines, and it holds
// one lookup thread at a time beside the threads it has against a core at
// an address. Its reports still reach the core, and it stops in order with
// the lookup still running.
TEST_F(DriverProcessTest, SilentNameServerCostsAtMostOneLookupThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own and port 53 need root";
  constexpr auto kWindow = 8s;
  ThreadCounts normal;
  {
    LoopbackCore core(kCore);
    auto child = StartAgainst(core);
    ASSERT_TRUE(child);
    EXPECT_EQ(FirstTelemetry(core).value_num(), 100);
    ASSERT_TRUE(AwaitRunning(*child));
    normal = MostThreadsOver(child->Pid(), 3s);
    ExpectOrderlyStop(*child, SIGTERM);
  }

  LoopbackCore core(kCore);
  std::string url = core.URL();
  url.replace(url.find("127.0.0.1"), 9, "core.slow.test");
  auto dns = testkit::SilentNameServer::OnPort53();
  const std::string resolv = (dir_ / "resolv.conf").string();
  const std::string nsswitch = (dir_ / "nsswitch.conf").string();
  // Lookups that outlast the window, as the old driver piled them up.
  std::ofstream(resolv) << dns.ResolvConf("timeout:5 attempts:2");
  std::ofstream(nsswitch) << "hosts: files dns\n";
  auto child = ChildProcess::Start({
      .path = "/usr/bin/unshare",
      .args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
               "/bin/mount --bind \"$0\" /etc/resolv.conf && "
               "/bin/mount --bind \"$1\" /etc/nsswitch.conf && shift && exec \"$@\"",
               resolv, nsswitch, kDriverPath, "-device_id", "dev-1", "-config", emptyConfig_},
      .env = {{"CORE_GRPC_ADDR", core.GRPCAddr()}, {"CORE_HTTP_ADDR", url}},
      .inheritEnv = false,
  });
  ASSERT_THAT(child, IsOk());
  ASSERT_TRUE(AwaitRunning(*child)) << child->Stderr();
  ASSERT_TRUE(dns.WaitForQueries(1, kReportWait)) << "the driver never asked the name server";
  const ThreadCounts most = MostThreadsOver(child->Pid(), kWindow);
  EXPECT_LE(most.lookups, 1u);
  // The lookup, and room for a thread of gRPC's caught before it took its
  // name.
  EXPECT_LE(most.own, normal.own + 2)
      << "threads of the driver's own; against a core at an address: " << normal.own
      << "; all threads: " << most.all << ", against a core at an address: " << normal.all;
  EXPECT_EQ(FirstTelemetry(core).value_num(), 100);
  ExpectOrderlyStop(*child, SIGTERM);
}

TEST_F(DriverProcessTest, LogLinesReachThePipeAtOnce) {
  LoopbackCore core(kCore);
  core.SetTelemetryReply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core refuses telemetry"));
  auto child = StartAgainst(core);
  ASSERT_TRUE(child);
  // The process keeps running, so the line can only be here if it was
  // written straight through.
  auto line = child->WaitForLine(
      [](const std::string& l) {
        return IsLogLine(l) && l.find(" WARN publish telemetry failed [metric brightness err ") !=
                                   std::string::npos;
      },
      kReportWait);
  ASSERT_TRUE(line) << "no warning line while running; output so far:\n" << Joined(child->Lines());
  EXPECT_TRUE(line->text.ends_with("]")) << line->text;
  ExpectOrderlyStop(*child, SIGTERM);
}

TEST_F(DriverProcessTest, ClosedStandardOutputDoesNotEndTheProcess) {
  LoopbackCore core(kCore);
  core.SetTelemetryReply(
      grpc::Status(grpc::StatusCode::UNAVAILABLE,
                   "core refuses telemetry"));  // the initial report logs a warning line
  auto child = Start({"-device_id", "dev-1", "-config", emptyConfig_},
                     {{"CORE_GRPC_ADDR", core.GRPCAddr()}, {"CORE_HTTP_ADDR", core.URL()}},
                     /*closeStdout=*/true);
  ASSERT_TRUE(child);
  // The warning is written during start-up, before the handlers go in.
  ASSERT_TRUE(AwaitRunning(*child)) << "the process ended";
  child->Signal(SIGTERM);
  auto exited = child->WaitExit(kExitWait);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 0) << child->Stderr();
  EXPECT_EQ(exited->signal, std::nullopt);
  EXPECT_EQ(child->Stderr(), "");
}

}  // namespace

/*
 * Tests making and closing the publisher against real sockets: a LoopbackCore that answers, a port
 * that refuses, and a listener that stays silent. NewCoreGRPCPublisher is checked for the order of
 * its text checks, its trimming, its 5 s dial limit and the wording of its errors; Close is
 * checked for ending the connection and for what later calls return. Tests that need a peer start
 * their own before dialling. The upper time limits are loose so that slow machines pass, but
 * several tests do wait out the full dial timeout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/context.hpp"
#include "driversdk/text.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "testkit/fakes.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/net_probe.hpp"
#include "testkit/result_matchers.hpp"

namespace publisher {
namespace {

using namespace std::chrono_literals;
using driversdk::ErrorCode;
using ::testing::StartsWith;
using testkit::ErrorIs;
using testkit::FakeLogger;
using testkit::IsOk;
using testkit::LoopbackCore;
using testkit::RefusingPort;
using testkit::SilentListener;
using Steady = std::chrono::steady_clock;

// At stays at the epoch and the other texts are fixed, since these tests vary only the value.
driversdk::VariableUpdate brightness(std::string value) {
  return {.DeviceID = "dev-1",
          .Key = "brightness",
          .Value = std::move(value),
          .Quality = "GOOD",
          .Source = "USER",
          .At = {}};
}

// Several texts are missing at once in some cases, which pins the order: with all three empty only
// coreAddr is named, and with a good address and the other two empty only driverID.
TEST(NewCoreGRPCPublisher, MissingTextsFailInOrderWithoutTouchingTheNetwork) {
  SilentListener listener;
  const std::string addr = listener.Address();
  struct Case {
    std::string coreAddr, driverID, externalDeviceKey, want;
  };
  // White space goes beyond ASCII: U+3000, U+00A0 and U+2028 are trimmed too, so a text made only
  // of them counts as missing.
  const Case cases[] = {
      {"", "", "", "missing coreAddr"},
      {" \t\n", "light_dimmer", "dev-1", "missing coreAddr"},
      {"\u3000\u00a0", "light_dimmer", "dev-1", "missing coreAddr"},
      {addr, "", "", "missing driverID"},
      {addr, " \u2028 ", "dev-1", "missing driverID"},
      {addr, "light_dimmer", "", "missing externalDeviceKey"},
      {" " + addr + " ", " light_dimmer ", "\u00a0\t", "missing externalDeviceKey"},
  };
  for (const Case& c : cases) {
    auto logger = std::make_shared<FakeLogger>();
    auto got = NewCoreGRPCPublisher(c.coreAddr, c.driverID, c.externalDeviceKey, logger);
    ASSERT_THAT(got, ErrorIs(ErrorCode::Unknown, c.want)) << c.want;
    // These errors wrap nothing, unlike a dial error, which has a cause.
    EXPECT_EQ(got.error().cause(), nullptr);
    EXPECT_TRUE(logger->Lines().empty());
  }
  // The cases with a real address would leave a connection waiting here if a text were checked
  // only after dialling.
  EXPECT_FALSE(listener.HasPendingConnection()) << "a check came after a connect";
}

TEST(NewCoreGRPCPublisher, ConnectsToTheTrimmedAddressAndSendsTheTrimmedIdentity) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  auto logger = std::make_shared<FakeLogger>();
  // The padding mixes ASCII blanks with U+00A0 and U+3000; none of it may reach the core.
  auto pub = NewCoreGRPCPublisher(" \t" + core->GRPCAddr() + "\n ", "\u00a0light_dimmer ",
                                  " ext-key-7\u3000", logger);
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->PublishVariable(driversdk::Context::Background(), brightness("40")), IsOk());
  ASSERT_EQ(core->State().telemetry.size(), 1u);
  const core::v1::EndpointKey endpoint = core->State().telemetry[0].request.endpoint();
  EXPECT_EQ(endpoint.driver_id(), "light_dimmer");
  EXPECT_EQ(endpoint.external_device_key(), "ext-key-7");
  EXPECT_EQ(endpoint.external_endpoint_key(), "");
}

TEST(NewCoreGRPCPublisher, FailsAfterFiveSecondsWhereNothingListens) {
  RefusingPort port;
  const Steady::time_point start = Steady::now();
  auto pub = NewCoreGRPCPublisher("  " + port.Address() + "\t", "light_dimmer", "dev-1", nullptr);
  const auto took = Steady::now() - start;

  // The message quotes the trimmed address, and the code must be readable on the error itself and
  // on its cause.
  ASSERT_THAT(pub, ErrorIs(ErrorCode::DeadlineExceeded,
                           "dial core grpc \"" + port.Address() + "\": context deadline exceeded"));
  ASSERT_NE(pub.error().cause(), nullptr);
  EXPECT_EQ(pub.error().cause()->code(), driversdk::ErrorCode::DeadlineExceeded);
  EXPECT_TRUE(pub.error().Is(driversdk::ErrorCode::DeadlineExceeded));
  // The refused attempts are retried until the deadline, not given up on.
  EXPECT_GE(took, 4900ms);
  // Allows 2 s beyond the dial timeout for slow machines.
  EXPECT_LT(took, 7s);
}

// A peer that accepts TCP but never answers leaves the dial with a half-made
// connection. gRPC abandons such a handshake only at its own connect timeout
// (20 s); the released channel must then neither keep the connection nor try
// again.
TEST(NewCoreGRPCPublisher, ReleasesTheHalfMadeConnectionOfAFailedDial) {
  SilentListener listener;
  auto pub = NewCoreGRPCPublisher(listener.Address(), "light_dimmer", "dev-1", nullptr);
  EXPECT_THAT(pub, ErrorIs(ErrorCode::DeadlineExceeded));
  // The 25 s leave a margin of 5 s beyond the library's own connect timeout.
  EXPECT_TRUE(listener.WaitUntilClientCloses(25s)) << "the connection was kept";
  // This wait must outlast a reconnect pause: kMaxReconnectBackoff is 2 s, or 2.4 s with 20 %
  // jitter, which is below these 3 s.
  EXPECT_FALSE(listener.WaitForConnection(3s)) << "the released channel connected again";
}

// Whatever the address text, the result is an error naming it, never a crash
// and never a wait beyond the dial timeout. Targets that gRPC cannot use at
// all fail at once.
TEST(NewCoreGRPCPublisher, AnyAddressTextGivesAQuotedErrorOrAConnection) {
  struct Case {
    std::string addr;
    // True for targets refused without waiting, which give Unknown; false for those tried until
    // the deadline, which give DeadlineExceeded.
    bool atOnce;
  };
  // The explicit lengths make the byte count certain where a C string would end early: the last
  // text is 10 bytes long with a NUL in fourth place.
  const std::vector<Case> cases = {
      {"dns:///", true},
      {"ipv4:bad", true},
      {"ipv6:[::1", true},
      {"unix:", false},
      {"[::1", false},
      {"a b:1", false},
      {"localhost:99999", false},
      {"127.0.0.1", false},
      {"%%%", false},
      {"bogus://host/x", false},
      {"host:1:2:3", false},
      {std::string("\x01\x7f\"\\:1", 6), false},
      {"\xff\xfe:1", false},
      {std::string(4000, 'x') + ":1", false},
      {std::string("nul\0byte:1", 10), false},
  };
  // The dials run side by side: twelve of the fifteen wait out 5 s, which one after the other
  // would take a minute. A future from std::async waits in its destructor, so leaving early
  // through ASSERT still lets the remaining dials end.
  std::vector<std::future<
      std::pair<driversdk::Result<std::shared_ptr<CoreGRPCPublisher>>, Steady::duration>>>
      runs;
  for (const Case& c : cases) {
    runs.push_back(std::async(std::launch::async, [addr = c.addr] {
      const Steady::time_point start = Steady::now();
      auto pub =
          NewCoreGRPCPublisher(addr, "light_dimmer", "dev-1", std::make_shared<FakeLogger>());
      return std::make_pair(std::move(pub), Steady::now() - start);
    }));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto [pub, took] = runs[i].get();
    const std::string quoted = driversdk::Quote(driversdk::TrimSpace(cases[i].addr));
    // A target gRPC cannot use fails at once; any other is tried until the
    // dial's deadline.
    ASSERT_THAT(pub, ErrorIs(cases[i].atOnce ? ErrorCode::Unknown : ErrorCode::DeadlineExceeded,
                             StartsWith("dial core grpc " + quoted + ": ")))
        << quoted;
    EXPECT_NE(pub.error().cause(), nullptr) << quoted;
    EXPECT_LT(took, 7s) << quoted;
    if (cases[i].atOnce) {
      // At once: well before the 5 s a dial waits for a connection (fifteen
      // dials at a time under ThreadSanitizer on a loaded machine took 1.6 s).
      EXPECT_LT(took, 2500ms) << quoted;
    }
  }
}

TEST(NewCoreGRPCPublisher, WithoutALoggerWarnsThroughTheStandardLogger) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  core->SetTelemetryReply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core is busy"));
  auto pub = NewCoreGRPCPublisher(core->GRPCAddr(), "light_dimmer", "dev-1", nullptr);
  ASSERT_THAT(pub, IsOk());

  // Capturing starts after the dial, so the text below comes from the publish alone.
  testing::internal::CaptureStdout();
  auto sent = (*pub)->PublishVariable(driversdk::Context::Background(), brightness("1"));
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(sent.has_value());
  // regex_match has to cover the whole output, so a second line or a missing newline fails the
  // test.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(
               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} WARN publish telemetry failed )"
               R"(\[metric brightness err rpc error: code = Unavailable desc = core is busy\]\n)")))
      << out;
}

TEST(CoreGRPCPublisherClose, ClosesTheConnectionAndThenReportsItClosed) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  auto logger = std::make_shared<FakeLogger>();
  auto pub = NewCoreGRPCPublisher(core->GRPCAddr(), "light_dimmer", "dev-1", logger);
  ASSERT_THAT(pub, IsOk());
  // The connection is there before the first call, because NewCoreGRPCPublisher returns a
  // publisher only once it is ready.
  EXPECT_EQ(testkit::EstablishedConnectionsTo(core->GRPCPort()), 1);

  ASSERT_THAT((*pub)->Close(), IsOk());
  // The socket may end a little after Close returns, so the test polls for up to 5 s.
  const Steady::time_point until = Steady::now() + 5s;
  while (testkit::EstablishedConnectionsTo(core->GRPCPort()) > 0 && Steady::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(testkit::EstablishedConnectionsTo(core->GRPCPort()), 0);

  // A repeated Close gives Unknown with the bare text, whereas a publish after Close gives
  // Canceled with the same text behind the rpc error prefix. Neither Close logs anything.
  auto again = (*pub)->Close();
  EXPECT_THAT(again, ErrorIs(ErrorCode::Unknown, "grpc: the client connection is closing"));
  EXPECT_TRUE(logger->Lines().empty());
}

TEST(CoreGRPCPublisherClose, LaterPublishesFailAndAreLogged) {
  auto core = LoopbackCore::Start({.http = false});
  ASSERT_NE(core, nullptr);
  auto logger = std::make_shared<FakeLogger>();
  auto pub = NewCoreGRPCPublisher(core->GRPCAddr(), "light_dimmer", "dev-1", logger);
  ASSERT_THAT(pub, IsOk());
  ASSERT_THAT((*pub)->Close(), IsOk());

  // The core is still running, so the failure comes from the closed publisher; the empty telemetry
  // below shows that no request got through.
  auto sent = (*pub)->PublishVariable(driversdk::Context::Background(), brightness("5"));
  EXPECT_THAT(sent,
              ErrorIs(ErrorCode::Canceled,
                      "rpc error: code = Canceled desc = grpc: the client connection is closing"));
  const auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].msg, "publish telemetry failed");
  EXPECT_TRUE(core->State().telemetry.empty());
  // A key of only white space still sends nothing and logs nothing.
  EXPECT_THAT(
      (*pub)->PublishVariable(
          driversdk::Context::Background(),
          {.DeviceID = "dev-1", .Key = "  ", .Value = "1", .Quality = "", .Source = "", .At = {}}),
      IsOk());
  EXPECT_EQ(logger->Lines().size(), 1u);
}

}  // namespace
}  // namespace publisher

/*
 * Tests what PublishVariable puts on the wire and how it fails, using a publisher connected to a
 * LoopbackCore that records requests. The fixture connects afresh for each test; send publishes
 * one update and hands back the request that arrived, while tests of failure call the publisher
 * directly and read the result, the logger and the core's record. A special reply of the core has
 * to be set, or its replies held, before publishing. The last test covers the reports that are
 * dropped instead of sent.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/context.hpp"
#include "publisher/core_grpc_publisher.hpp"
#include "testkit/fakes.hpp"
#include "testkit/loopback_core.hpp"
#include "testkit/result_matchers.hpp"

namespace publisher {
namespace {

using namespace std::chrono_literals;
using driversdk::Context;
using driversdk::ErrorCode;
using driversdk::VariableUpdate;
using testkit::ErrorIs;
using testkit::FakeLogger;
using testkit::IsOk;
using testkit::LoopbackCore;
using Steady = std::chrono::steady_clock;

// What a call that reached its deadline fails with.
constexpr std::string_view kDeadlineText =
    "rpc error: code = DeadlineExceeded desc = Deadline Exceeded";

class PublishVariableTest : public testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so tests can use core and pub without
  // checking them.
  void SetUp() override {
    core = LoopbackCore::Start({.http = false});
    ASSERT_NE(core, nullptr);
    auto made = NewCoreGRPCPublisher(core->GRPCAddr(), "light_dimmer", "dev-key", logger);
    ASSERT_THAT(made, IsOk());
    pub = std::move(*made);
  }

  // Publishes `v` and returns the request the core received for it.
  core::v1::PublishTelemetryRequest send(VariableUpdate v) {
    // The request is found by comparing the count before and after, so this must not run beside
    // other publishes.
    const std::size_t before = core->State().telemetry.size();
    auto sent = pub->PublishVariable(Context::Background(), std::move(v));
    EXPECT_THAT(sent, IsOk());
    const auto calls = core->State().telemetry;
    if (calls.size() != before + 1) {
      // ASSERT works only in functions that return void, hence the recorded failure and the empty
      // request.
      ADD_FAILURE() << "expected exactly one call, got " << calls.size() - before;
      return {};
    }
    return calls.back().request;
  }

  // Members are destroyed from last to first, so pub lets go of its connection while the core
  // still exists.
  std::unique_ptr<LoopbackCore> core;
  std::shared_ptr<FakeLogger> logger = std::make_shared<FakeLogger>();
  std::shared_ptr<CoreGRPCPublisher> pub;
};

// At is left at the epoch; tests that care about time, quality or source overwrite the fields
// afterwards.
VariableUpdate update(std::string key, std::string value) {
  return {.DeviceID = "dev-1",
          .Key = std::move(key),
          .Value = std::move(value),
          .Quality = "GOOD",
          .Source = "USER",
          .At = {}};
}

// A value goes out in one of three ways: a JSON number that fits a double as value_num, null or
// blank text as neither field, and anything else as trimmed text in value_json.
TEST_F(PublishVariableTest, ValueRule) {
  struct Case {
    std::string value;
    double wantNum;  // 0 also stands for "not set": the wire cannot tell
    std::string wantJSON;
  };
  // Edges of the number rule: 1e-400 underflows and still counts as the number 0, while 1e400
  // overflows and goes as text. +1, 01, 0x10 and NaN are not JSON numbers, so they go as text too,
  // as do broken texts such as 42abc.
  const Case cases[] = {
      {"42", 42, ""},
      {" 42.5 \n", 42.5, ""},
      {"-3.5", -3.5, ""},
      {"1e3", 1000, ""},
      {"\u00a0 7 \u3000", 7, ""},
      {"1e-400", 0, ""},
      {"1.7976931348623157e308", 1.7976931348623157e308, ""},
      {"\"on\"", 0, "\"on\""},
      {" {\"a\": [1, 2]} ", 0, "{\"a\": [1, 2]}"},
      {"[1]", 0, "[1]"},
      {"true", 0, "true"},
      {"false", 0, "false"},
      {"1e400", 0, "1e400"},
      {"-1e400", 0, "-1e400"},
      {"+1", 0, "+1"},
      {"01", 0, "01"},
      {"0x10", 0, "0x10"},
      {"NaN", 0, "NaN"},
      {"1 2", 0, "1 2"},
      {"42abc", 0, "42abc"},
      {"{", 0, "{"},
      {"null", 0, ""},
      {"  null\t", 0, ""},
      {"", 0, ""},
      {" \t\r\n ", 0, ""},
  };
  for (const Case& c : cases) {
    const core::v1::PublishTelemetryRequest req = send(update("brightness", c.value));
    EXPECT_EQ(req.value_num(), c.wantNum) << "value " << c.value;
    EXPECT_EQ(req.value_json(), c.wantJSON) << "value " << c.value;
  }
  EXPECT_TRUE(logger->Lines().empty());
}

// Only the ends are trimmed: the blank inside "two words" stays.
TEST_F(PublishVariableTest, MetricIsTheTrimmedKey) {
  const std::pair<std::string, std::string> cases[] = {
      {" brightness ", "brightness"},
      {"\tlevel\n", "level"},
      {"\u2003two words\u00a0", "two words"},
      {"brightness", "brightness"},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(send(update(key, "1")).metric(), want);
  }
}

TEST_F(PublishVariableTest, KeyOfOnlyWhiteSpaceSendsNothingAndLogsNothing) {
  // With this reply, a call that did go out would come back as an error, so success shows that
  // none was made.
  core->SetTelemetryReply(grpc::Status(grpc::StatusCode::INTERNAL, "would fail"));
  for (const std::string key : {"", " ", "\t\n", "\u00a0\u3000"}) {
    auto sent = pub->PublishVariable(Context::Background(), update(key, "42"));
    EXPECT_TRUE(sent.has_value()) << "key '" << key << "'";
  }
  EXPECT_TRUE(core->State().telemetry.empty());
  EXPECT_TRUE(logger->Lines().empty());
}

TEST_F(PublishVariableTest, TagsCarryQualityAndSourceUntrimmedWhenSet) {
  using Tags = std::map<std::string, std::string>;
  struct Case {
    std::string quality, source;
    Tags want;
  };
  // Only an empty text leaves its tag out: a single blank is sent as the quality, and the padding
  // around GOOD and after USER reaches the core.
  const Case cases[] = {
      {"", "", {}},
      {"GOOD", "", {{"quality", "GOOD"}}},
      {"", "USER", {{"source", "USER"}}},
      {"GOOD", "DRIVER", {{"quality", "GOOD"}, {"source", "DRIVER"}}},
      {" GOOD ", "USER\t", {{"quality", " GOOD "}, {"source", "USER\t"}}},
      {" ", "", {{"quality", " "}}},
  };
  for (const Case& c : cases) {
    VariableUpdate v = update("brightness", "1");
    v.Quality = c.quality;
    v.Source = c.source;
    const auto req = send(v);
    EXPECT_EQ(Tags(req.tags().begin(), req.tags().end()), c.want)
        << "quality '" << c.quality << "' source '" << c.source << "'";
  }
}

TEST_F(PublishVariableTest, EndpointIsThePublishersIdentityAndDeviceIDHasNoEffect) {
  VariableUpdate a = update("brightness", "40");
  // A fixed time, copied into b and c, keeps the timestamps equal, so DeviceID is the only
  // difference between the three updates.
  a.At = driversdk::TimePoint(1700000000123ms);
  VariableUpdate b = a;
  b.DeviceID = "some-other-device";
  VariableUpdate c = a;
  c.DeviceID = "";

  const auto reqA = send(a);
  EXPECT_EQ(reqA.endpoint().driver_id(), "light_dimmer");
  EXPECT_EQ(reqA.endpoint().external_device_key(), "dev-key");
  EXPECT_EQ(reqA.endpoint().external_endpoint_key(), "");
  using google::protobuf::util::MessageDifferencer;
  // Whole messages are compared, so a DeviceID that leaked into any field would show.
  EXPECT_TRUE(MessageDifferencer::Equals(reqA, send(b)));
  EXPECT_TRUE(MessageDifferencer::Equals(reqA, send(c)));
}

TEST_F(PublishVariableTest, TimestampIsUnixMillisecondsRoundedDown) {
  using std::chrono::nanoseconds;
  struct Case {
    driversdk::TimePoint at;
    std::int64_t want;
  };
  // Rounding goes towards minus infinity, not towards zero: -1 ns becomes -1 ms and -1000001 ns
  // becomes -2 ms, where plain integer division would give 0 and -1. After the epoch the two
  // agree: 999999 ns gives 0.
  const Case cases[] = {
      {driversdk::TimePoint{}, 0},
      {driversdk::TimePoint(nanoseconds(1700000000123999999)), 1700000000123},
      {driversdk::TimePoint(nanoseconds(999999)), 0},
      {driversdk::TimePoint(nanoseconds(-1)), -1},
      {driversdk::TimePoint(nanoseconds(-1000000)), -1},
      {driversdk::TimePoint(nanoseconds(-1000001)), -2},
  };
  for (const Case& c : cases) {
    VariableUpdate v = update("brightness", "1");
    v.At = c.at;
    EXPECT_EQ(send(v).ts_unix_ms(), c.want) << c.at.time_since_epoch().count() << " ns";
  }
}

// The call is bounded by 2 s, or sooner by the caller's own deadline. The core
// holds its reply, so each call ends at its deadline.
TEST_F(PublishVariableTest, CallDeadlineIsTwoSecondsOrTheCallersEarlierOne) {
  core->HoldTelemetry();
  struct Case {
    std::optional<std::chrono::milliseconds> callerTimeout;
    std::chrono::milliseconds wantBound;
  };
  // The earlier limit wins: 500 ms is under the publisher's 2 s, 10 s is over it, and without a
  // caller's limit the 2 s stand alone.
  const Case cases[] = {
      {500ms, 500ms},
      {std::nullopt, 2000ms},
      {10s, 2000ms},
  };
  std::size_t calls = 0;
  for (const Case& c : cases) {
    const auto label = c.callerTimeout ? std::to_string(c.callerTimeout->count()) + " ms" : "none";
    const Context caller = c.callerTimeout
                               ? Context::WithTimeout(Context::Background(), *c.callerTimeout)
                               : Context::WithCancel(Context::Background());
    // The system clock is compared with the deadline that the core recorded; the steady clock
    // measures how long the call took, which a clock adjustment must not disturb.
    const auto sentAt = std::chrono::system_clock::now();
    const Steady::time_point start = Steady::now();
    auto sent = pub->PublishVariable(c.callerTimeout ? caller : Context::Background(),
                                     update("brightness", "1"));
    const auto took = Steady::now() - start;

    EXPECT_THAT(sent, ErrorIs(ErrorCode::DeadlineExceeded, kDeadlineText)) << label;
    // The lower bound shows that the call waited for its deadline instead of failing early: a
    // limit of 500 ms must take at least 450 ms and less than 1 s.
    EXPECT_GE(took, c.wantBound - 50ms) << label;
    EXPECT_LT(took, c.wantBound + 500ms) << label;
    // Held calls are still recorded, so the count rises by one per case although each call fails.
    ASSERT_EQ(core->State().telemetry.size(), ++calls) << label;
    // Checks that the deadline travels to the core and is not merely applied on this side: with a
    // caller's limit of 10 s, about 2 s must arrive.
    const auto seen = core->State().telemetry.back().deadline - sentAt;
    EXPECT_GE(seen, c.wantBound - 100ms) << label;
    // The core reckons the deadline from the moment the call reaches it,
    // which in slow (sanitizer) builds can lag the send by a few hundred ms.
    EXPECT_LE(seen, c.wantBound + 500ms) << label;
  }
  // A timeout is logged like other failures, once per case.
  EXPECT_EQ(logger->Lines().size(), std::size(cases));
}

// A deadline that has passed fails the call at once, and nothing reaches the
// core.
TEST_F(PublishVariableTest, PassedDeadlineFailsAtOnceWithoutACall) {
  const Context caller = Context::WithTimeout(Context::Background(), 0ms);
  const Steady::time_point start = Steady::now();
  auto sent = pub->PublishVariable(caller, update("brightness", "1"));
  EXPECT_LT(Steady::now() - start, 500ms);
  EXPECT_THAT(sent, ErrorIs(ErrorCode::DeadlineExceeded, kDeadlineText));
  EXPECT_EQ(logger->Lines().size(), 1u);
  // This call alone makes up the count of 1 below, so the expired one left no record at the core
  // and did no harm to the connection.
  EXPECT_TRUE(send(update("brightness", "2")).value_num() == 2) << "the next call goes out";
  ASSERT_EQ(core->State().telemetry.size(), 1u);
}

TEST_F(PublishVariableTest, FailedCallLogsOneWarningAndReturnsTheCallsError) {
  core->SetTelemetryReply(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core is busy"));
  // The padded key shows that the warning names the trimmed metric.
  auto sent = pub->PublishVariable(Context::Background(), update(" brightness ", "42"));

  ASSERT_THAT(sent,
              ErrorIs(ErrorCode::Unknown, "rpc error: code = Unavailable desc = core is busy"));
  EXPECT_EQ(sent.error().cause(), nullptr) << "the call's error is returned unwrapped";
  const auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "WARN");
  EXPECT_EQ(lines[0].msg, "publish telemetry failed");
  ASSERT_EQ(lines[0].values.size(), 4u);
  EXPECT_EQ(lines[0].values[0].ToText(), "metric");
  EXPECT_EQ(lines[0].values[1].ToText(), "brightness");
  EXPECT_EQ(lines[0].values[2].ToText(), "err");
  // get_if tells an Error from a string with the same text, which comparing ToText would not.
  const auto* logged = std::get_if<driversdk::Error>(&lines[0].values[3].data());
  ASSERT_NE(logged, nullptr) << "err is logged as the error itself";
  EXPECT_EQ(*logged, sent.error());
}

TEST_F(PublishVariableTest, CancelledCallerContextFailsTheCall) {
  const Context caller = Context::WithCancel(Context::Background());
  // Cancelling before the call keeps the test free of timing: the outcome does not depend on how
  // far a request had got.
  caller.Cancel();
  auto sent = pub->PublishVariable(caller, update("brightness", "1"));
  EXPECT_THAT(sent, ErrorIs(ErrorCode::Canceled));
  EXPECT_EQ(logger->Lines().size(), 1u);
  EXPECT_TRUE(core->State().telemetry.empty());
}

// Each thread uses a metric of its own, m0 to m3, so that its 25 values can be picked out of the
// 100 calls and their order checked.
TEST_F(PublishVariableTest, ConcurrentCallsAreAllDelivered) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while the threads run; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto sent = pub->PublishVariable(Context::Background(),
                                         update("m" + std::to_string(t), std::to_string(i)));
        EXPECT_TRUE(sent.has_value());
      }
    });
  }
  // Joining first means that the calls have returned before the core's record is read.
  for (auto& th : threads) th.join();
  std::map<std::string, std::vector<double>> got;
  for (const auto& call : core->State().telemetry)
    got[call.request.metric()].push_back(call.request.value_num());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [metric, values] : got) {
    std::vector<double> want;
    for (int i = 0; i < kEach; ++i) want.push_back(i);
    EXPECT_EQ(values, want) << metric;  // one thread's calls arrive in its order
  }
}

TEST_F(PublishVariableTest, BadTextsInKeyOrValueNeverCrash) {
  // Covers bytes that are not UTF-8, texts with a NUL inside (the explicit lengths keep it) and
  // sizes of 100000; a parser that recurses at each open bracket would go that many levels deep.
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe", "1"},
      {"brightness", "\xff\"\xfe"},
      {std::string("nul\0key", 7), std::string("\"a\0b\"", 5)},
      {std::string(100000, 'k'), std::string(100000, '[')},
  };
  for (const auto& [key, value] : cases) {
    const std::size_t linesBefore = logger->Lines().size();
    auto sent = pub->PublishVariable(Context::Background(), update(key, value));
    // Either delivered, or refused with an error that is logged once.
    EXPECT_EQ(logger->Lines().size(), linesBefore + (sent.has_value() ? 0 : 1));
    if (!sent.has_value()) {
      EXPECT_FALSE(sent.error().message().empty());
    }
  }
  // A refused request must not spoil the publisher for the next one.
  EXPECT_TRUE(send(update("brightness", "3")).value_num() == 3) << "still usable afterwards";
}

TEST_F(PublishVariableTest, OtherReportsAreAcceptedAndDropped) {
  // A report sent by mistake would meet this error, and the second context below has already
  // expired, so success shows that neither the core nor the deadline is consulted.
  core->SetTelemetryReply(grpc::Status(grpc::StatusCode::INTERNAL, "would fail"));
  const Context expired = Context::WithTimeout(Context::Background(), 0ms);
  for (const Context* ctx : {&Context::Background(), &expired}) {
    EXPECT_THAT(pub->PublishEvent(*ctx, {.DeviceID = "d",
                                         .Type = "BRIGHTNESS_CHANGED",
                                         .Payload = "{",
                                         .Severity = "INFO",
                                         .At = {}}),
                IsOk());
    EXPECT_THAT(pub->PublishState(*ctx, {.DeviceID = "d", .State = "not json", .At = {}}), IsOk());
    EXPECT_TRUE(pub->UpsertDevice(*ctx, {}));
    EXPECT_TRUE(pub->UpsertEndpoints(*ctx, "d", {driversdk::Endpoint{}}));
    EXPECT_TRUE(pub->UpsertVariables(*ctx, "", {}));
  }
  // Dropping does not depend on the connection: after Close, PublishVariable fails but
  // PublishState still succeeds.
  ASSERT_THAT(pub->Close(), IsOk());
  EXPECT_THAT(pub->PublishState(Context::Background(), {}), IsOk());
  EXPECT_TRUE(core->State().telemetry.empty());
  EXPECT_TRUE(logger->Lines().empty());
}

}  // namespace
}  // namespace publisher

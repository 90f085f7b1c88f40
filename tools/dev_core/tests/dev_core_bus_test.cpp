// The driver-message bus of a running dev_core, over HTTP: ids and times,
// routing by target, after_id and limit, the held long poll, the bounded
// history, and the SDK's own client against it.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "driversdk/driver_messages.hpp"
#include "driversdk/text.hpp"
#include "support/dev_core_process.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

// Builds the JSON by joining strings and escapes nothing, so source, target and type must not hold
// quotes or backslashes, and payload must itself be JSON text. An empty target or payload leaves
// its member out altogether: ("panel", "", "t") gives
// {"source_driver_id":"panel","type":"t","payload_json":{}}.
std::string messageBody(std::string_view source, std::string_view target, std::string_view type,
                        std::string_view payload = "{}") {
  std::string body = "{\"source_driver_id\":\"" + std::string(source) + "\"";
  if (!target.empty()) body += ",\"target_driver_id\":\"" + std::string(target) + "\"";
  body += ",\"type\":\"" + std::string(type) + "\"";
  if (!payload.empty()) body += ",\"payload_json\":" + std::string(payload);
  return body + "}";
}

class BusTest : public ::testing::Test {
 protected:
  // The members are set up in the order they are declared, and that order matters: the clock is
  // read before core_ starts the process, which makes startedMs_ a lower bound for the time the
  // process saw, and http_ can only be made from a core_ that exists.
  explicit BusTest(std::vector<std::string> flags = {})
      : startedMs_(NowUnixMs()), core_(flags), http_(core_.Http()) {
    // Read before a test publishes anything, since the relative ids of the tests are counted from
    // this value. Without a reply base_ stays 0 and the failure is already recorded.
    auto res = http_->Get("/dev/bus");
    EXPECT_TRUE(res && res->status == 200);
    if (res) base_ = Int(At(ParseJson(res->body).root, "last_id"));
  }

  // The ids `rel` counted from the bus's start: 1 is the first message's.
  Ids at(const Ids& rel) const {
    // With base_ 5000, at({1, 3}) gives {5001, 5003}.
    Ids out;
    for (std::int64_t id : rel) out.push_back(base_ + id);
    return out;
  }

  // Without a reply the text "null" is parsed instead, so the caller still gets a document to look
  // into while the EXPECT reports the failure.
  JsonDoc publishBody(const std::string& body) {
    auto res = http_->Post("/v1/driver-messages", body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return ParseJson(res ? res->body : "null");
  }
  // An empty target leaves target_driver_id out of the body, which makes the message one for
  // everyone but its source.
  JsonDoc publish(std::string_view source, std::string_view target = "") {
    return publishBody(messageBody(source, target, "dimming.set", R"({"value":1})"));
  }

  // Makes a client of its own for the call, so a poll that is held open does not occupy http_,
  // which waitForHeldPolls and publish need meanwhile.
  JsonDoc poll(std::string_view driver, std::int64_t after, int limit = 200, int wait_ms = 0) {
    return poll(WireClient(core_.http_port()), driver, after, limit, wait_ms);
  }
  // after is an absolute bus id, not one counted from base_; callers add base_ themselves or pass
  // 0, which lies below every id the bus gives out. With wait_ms 0 the poll asks for an answer at
  // once.
  JsonDoc poll(const WireClient& cli, std::string_view driver, std::int64_t after, int limit,
               int wait_ms) {
    const std::string path = "/v1/driver-messages?driver_id=" + driversdk::QueryEscape(driver) +
                             "&after_id=" + std::to_string(after) +
                             "&limit=" + std::to_string(limit) +
                             "&wait_ms=" + std::to_string(wait_ms);
    auto res = cli.Get(path);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return ParseJson(res ? res->body : "null");
  }

  // Waits until the bus holds `n` polls open.
  void waitForHeldPolls(std::int64_t n) {
    // A limit on the steady clock, so that a poll that never arrives fails the test after 10 s
    // instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      auto res = http_->Get("/dev/bus");
      // Compares for exactly n, so a poll left open by an earlier step would keep this from
      // returning.
      if (res && Int(At(ParseJson(res->body).root, "held_polls")) == n) return;
      std::this_thread::sleep_for(5ms);
    }
    // FAIL returns from this helper only; the calling test is marked as failed but runs on.
    FAIL() << "the bus never held " << n << " polls";
  }

  std::int64_t startedMs_;
  DevCoreProcess core_;
  // Declared after core_, so it is built once the process runs and goes away before the process
  // object does.
  std::unique_ptr<WireClient> http_;
  std::int64_t base_ = 0;  // the bus's last id at start: the first message gets base_ + 1
};

TEST_F(BusTest, PublishAssignsIncreasingIdsAndTheTimeOfArrival) {
  // Ids begin above the clock at the start (Unix ms times 1000), so that a
  // core started again without its state still continues above its old ids.
  EXPECT_GE(base_, startedMs_ * 1000);
  // The start value must not lie ahead of the clock either. A start at 1,700,000,000,000 ms gives
  // a base of about 1,700,000,000,000,000.
  EXPECT_LE(base_, NowUnixMs() * 1000);
  poll("light_dimmer", 0);  // makes the driver known to the bus
  const std::int64_t before = NowUnixMs();
  std::vector<JsonDoc> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(publish("panel"));
  const std::int64_t after = NowUnixMs();

  for (std::size_t i = 0; i < replies.size(); ++i) {
    const auto& reply = replies[i].root;
    // An ASSERT, because the next line takes the first message without looking whether there is
    // one. For i = 0 the expected id is base_ + 1.
    ASSERT_EQ(MessageIds(reply), at({static_cast<std::int64_t>(i + 1)}));
    const auto& m = At(reply, "messages").items[0];
    // The two clock readings around the publishes bracket the bus's own time stamp; this works
    // because the test and the process share one machine's clock.
    EXPECT_GE(Int(At(m, "ts_unix_ms")), before);
    EXPECT_LE(Int(At(m, "ts_unix_ms")), after);
    EXPECT_EQ(At(m, "source_driver_id").text, "panel");
    EXPECT_EQ(At(m, "type").text, "dimming.set");
    EXPECT_EQ(At(m, "payload_json").raw, R"({"value":1})");
    // The message has no target, so light_dimmer is listed only because it polled before; panel,
    // the sender, is not.
    ASSERT_EQ(At(reply, "delivered_to").items.size(), 1u);
    EXPECT_EQ(At(reply, "delivered_to").items[0].text, "light_dimmer");
  }
}

TEST_F(BusTest, PayloadIsKeptAsAJsonValueWithoutWhiteSpace) {
  struct Case {
    std::string sent;  // empty: no payload_json member
    std::string stored;
  };
  // White space goes between tokens but stays inside strings, as "a b" shows. Scalars and null are
  // payloads too, and a missing payload is stored as an empty object.
  const Case cases[] = {
      {R"({ "value" : 40, "device_id" : "a b" })", R"({"value":40,"device_id":"a b"})"},
      {R"([1, 2, {"x": null}])", R"([1,2,{"x":null}])"},
      {R"("a text")", R"("a text")"},
      {"12.5", "12.5"},
      {"null", "null"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    const auto reply = publishBody(messageBody("panel", "light_dimmer", "dimming.set", c.sent));
    const std::int64_t id = MessageIds(reply.root).at(0);
    // Starting just below the id with a limit of 1 singles out this message from those of earlier
    // cases: for id 5007 it asks for one message after 5006.
    const auto polled = poll("light_dimmer", id - 1, 1);
    ASSERT_EQ(MessageIds(polled.root), Ids{id}) << c.sent;
    EXPECT_EQ(At(At(polled.root, "messages").items[0], "payload_json").raw, c.stored) << c.sent;
  }
}

TEST_F(BusTest, MessagesReachTheirTargetOrEveryoneButTheSender) {
  publish("panel");                          // 1: everyone but panel
  publish("light_dimmer");                   // 2: everyone but light_dimmer
  publish("panel", "light_dimmer");          // 3: light_dimmer only
  publish("panel", "other");                 // 4: other only
  publish(" LIGHT_DIMMER ");                 // 5: everyone but light_dimmer
  publish("light_dimmer", " Light_Dimmer");  // 6: light_dimmer, though it sent it

  struct Case {
    std::string poller;
    Ids expected;
  };
  // light_dimmer gets 1 as one of everyone, 3 and 6 because they name it, but not 2 and 5, which
  // it sent itself. Ids are matched without regard to case or outer spaces, so message 5 counts as
  // its own. A newcomer still gets the earlier messages meant for everyone.
  const Case cases[] = {
      {"light_dimmer", {1, 3, 6}}, {"LIGHT_DIMMER", {1, 3, 6}}, {"panel", {2, 5}},
      {"other", {1, 2, 4, 5}},     {"newcomer", {1, 2, 5}},
  };
  for (const auto& c : cases) {
    // Polling takes nothing away: the first two cases are the same driver and both get the full
    // list.
    const auto reply = poll(c.poller, 0);
    EXPECT_EQ(MessageIds(reply.root), at(c.expected)) << c.poller;
    // The reply repeats the id as the poller wrote it, so LIGHT_DIMMER comes back in capitals
    // although it is matched like light_dimmer.
    EXPECT_EQ(At(reply.root, "driver_id").text, c.poller);
  }
}

TEST_F(BusTest, AfterIdAndLimitPageThroughTheMessagesInOrder) {
  for (int i = 0; i < 5; ++i) publish("panel");
  struct Case {
    std::int64_t after;
    int limit;
    Ids expected;
  };
  // after counts from base_ and is exclusive: {2, 2} skips 1 and 2 and gives 3 and 4. A value
  // below the first id or beyond the newest is no error; the latter gives an empty list.
  const Case cases[] = {
      {0, 2, {1, 2}},
      {2, 2, {3, 4}},
      {4, 10, {5}},
      {5, 10, {}},
      {-1, 500, {1, 2, 3, 4, 5}},
      {3, 1, {4}},
      {100, 1, {}},
      {0, 1000, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageIds(poll("light_dimmer", base_ + c.after, c.limit).root), at(c.expected))
        << "after " << c.after << " limit " << c.limit;
  }
}

TEST_F(BusTest, APollWithNothingWaitingHoldsForItsWaitThenAnswersEmpty) {
  publish("panel", "other");  // not for the poller: must not end the wait
  const auto start = std::chrono::steady_clock::now();
  const auto reply = poll("light_dimmer", 0, 200, 400);
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(MessageIds(reply.root), Ids{});
  // The lower bound is strict because the wait must be used up; the upper one is loose so that a
  // busy machine does not fail the test.
  EXPECT_GE(held, 400ms);
  EXPECT_LT(held, 20s);
}

TEST_F(BusTest, AHeldPollIsAnsweredAsSoonAsAMessageForItArrives) {
  publish("panel");  // id 1, already seen by the poller
  const auto start = std::chrono::steady_clock::now();
  // The wait of 25 s is longer than the 20 s allowed at the end, so a poll that merely ran out of
  // time cannot pass.
  auto held = std::async(std::launch::async, [&] {
    return poll(WireClient(core_.http_port()), "light_dimmer", base_ + 1, 200, 25'000);
  });
  // Without this the messages could be published before the poll arrives, and it would be answered
  // from the history without ever being held.
  waitForHeldPolls(1);
  publish("panel", "other");  // id 2: wakes the poll, which goes on waiting
  publish("panel");           // id 3: answers it
  const auto reply = held.get();
  EXPECT_EQ(MessageIds(reply.root), at({3}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

class SmallHistoryBusTest : public BusTest {
 protected:
  SmallHistoryBusTest() : BusTest({"--history", "3"}) {}
};

TEST_F(SmallHistoryBusTest, OnlyTheNewestMessagesAreKept) {
  for (int i = 0; i < 5; ++i) publish("panel");
  // Five were published and three are kept, so 1 and 2 are gone; asking from 0 is answered with
  // what is left, not with an error.
  EXPECT_EQ(MessageIds(poll("light_dimmer", 0).root), at({3, 4, 5}));
  // Dropping old messages does not affect the numbering: the sixth publish gets id 6, and 3 makes
  // room for it.
  EXPECT_EQ(MessageIds(publish("panel").root), at({6}));
  EXPECT_EQ(MessageIds(poll("light_dimmer", 0).root), at({4, 5, 6}));
}

TEST_F(BusTest, StoppingAnswersHeldPollsAndExitsWithStatusZero) {
  auto held = std::async(std::launch::async, [&] {
    return WireClient(core_.http_port())
        .Get("/v1/driver-messages?driver_id=light_dimmer&after_id=0&wait_ms=30000");
  });
  // The signal must find the poll open, or the test would not show that stopping answers it.
  waitForHeldPolls(1);
  EXPECT_EQ(core_.Stop(SIGTERM), 0);
  const auto res = held.get();
  ASSERT_TRUE(res);
  // The poll ends early as an ordinary empty reply, so a driver needs no special case for a core
  // that stops.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(MessageIds(ParseJson(res->body).root), Ids{});
}

// The SDK's client reads what the bus writes.
TEST_F(BusTest, TheSdkClientPublishesAndPollsThroughIt) {
  // The slash at the end checks that the client joins base and path properly.
  auto client = driversdk::NewDriverMessageClient(core_.http_base() + "/");
  const auto& bg = driversdk::Context::Background();
  auto published = driversdk::Publish(client.get(), bg, "panel", "light_dimmer", "dimming.set",
                                      driversdk::json::RawJSON{R"({"value": 55})"}, "corr-1");
  ASSERT_TRUE(published) << published.error().message();
  ASSERT_EQ(published->Messages.size(), 1u);
  // The target is named here although light_dimmer has not polled yet, unlike a message for
  // everyone, which lists drivers the bus already knows.
  EXPECT_EQ(published->DeliveredTo, std::vector<std::string>{"light_dimmer"});

  auto polled = driversdk::Poll(client.get(), bg, "light_dimmer", 0, 0s, 10);
  ASSERT_TRUE(polled) << polled.error().message();
  ASSERT_EQ(polled->Messages.size(), 1u);
  const auto& m = polled->Messages[0];
  EXPECT_EQ(m.ID, published->Messages[0].ID);
  EXPECT_EQ(m.SourceDriver, "panel");
  EXPECT_EQ(m.TargetDriver, "light_dimmer");
  EXPECT_EQ(m.Type, "dimming.set");
  // Sent as {"value": 55}; the bus drops the space.
  EXPECT_EQ(m.Payload, R"({"value":55})");
  EXPECT_EQ(m.Correlation, "corr-1");
  EXPECT_EQ(m.TSUnixMs, published->Messages[0].TSUnixMs);
  EXPECT_EQ(polled->DriverID, "light_dimmer");

  // The dimmer's own poll: a wait of 10 s, answered by a message.
  auto waiting = std::async(std::launch::async, [&] {
    // The context outlasts the 10 s wait by 2 s, so the bus ends an idle poll before the client
    // gives up. Starting after m.ID keeps the first message from answering it.
    auto ctx = driversdk::Context::WithTimeout(bg, 12s);
    return driversdk::Poll(client.get(), ctx, "light_dimmer", m.ID, 10s, 200);
  });
  waitForHeldPolls(1);
  ASSERT_TRUE(driversdk::Publish(client.get(), bg, "panel", "", "dimming.changed", {}, ""));
  auto answered = waiting.get();
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_EQ(answered->Messages.size(), 1u);
  EXPECT_EQ(answered->Messages[0].Type, "dimming.changed");
  // An empty payload given to Publish arrives as an empty object.
  EXPECT_EQ(answered->Messages[0].Payload, "{}");
}

}  // namespace
}  // namespace testkit

// The fault switch: driver-facing routes answer slowly, with garbage or with
// 503 while it is set, and as before once it is back at "ok"; the user's and
// the admin routes are never affected; a stop is not held up by a delay.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>

#include "support/dev_core_process.hpp"

namespace testkit {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The lookup and the poll are routes the switch affects. A PUT to the same lookup path is the
// user's side and is not affected, so the method decides, not the path alone.
constexpr const char* kLookup = "/v1/devices?id=lamp";
constexpr const char* kPoll = "/v1/driver-messages?driver_id=light_dimmer&after_id=0";
constexpr const char* kMessage =
    R"({"source_driver_id":"peer","target_driver_id":"light_dimmer","type":"dimming.set","payload_json":{"value":7}})";

// ASSERT needs a function that returns void, and it leaves only this helper; the calling test goes
// on after a failure here.
void setFault(const WireClient& http, const std::string& body) {
  auto res = http.Put("/dev/faults", body, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

TEST(DevCoreFaultsTest, GarbageAnd5xxReplaceTheDriverFacingRepliesUntilCleared) {
  DevCoreProcess core;
  ASSERT_TRUE(core.running());
  auto http = core.Http();
  ASSERT_EQ(http->Put(kLookup, R"({"brightness":40})", "application/json")->status, 200);

  setFault(*http, R"({"http":"garbage"})");
  auto garbage = http->Get(kLookup);
  ASSERT_TRUE(garbage);
  // The garbage comes with status 200 and the JSON content type, so a driver can notice it only
  // when parsing the body fails.
  EXPECT_EQ(garbage->status, 200);
  EXPECT_EQ(garbage->header("Content-Type"), "application/json");
  EXPECT_FALSE(driversdk::json::Parse(garbage->body)) << garbage->body;
  EXPECT_FALSE(driversdk::json::Parse(http->Get(kPoll)->body));

  setFault(*http, R"({"http":"5xx"})");
  EXPECT_EQ(http->Get(kLookup)->status, 503);
  EXPECT_EQ(http->Get(kPoll)->status, 503);
  // A publish is a driver-facing route as well, so it is refused like the reads.
  EXPECT_EQ(http->Post("/v1/driver-messages", kMessage, "application/json")->status, 503);
  // The user's side and the admin routes still work.
  EXPECT_EQ(http->Put(kLookup, R"({"brightness":41})", "application/json")->status, 200);
  EXPECT_EQ(http->Get("/dev/bus")->status, 200);
  const JsonDoc current = ParseJson(http->Get("/dev/faults")->body);
  EXPECT_EQ(At(current.root, "http").text, "5xx");

  setFault(*http, R"({"http":"ok"})");
  auto lookup = http->Get(kLookup);
  ASSERT_EQ(lookup->status, 200);
  const JsonDoc record = ParseJson(lookup->body);
  // 41 was written while the switch stood at 5xx, so this shows that the user's PUT took effect
  // then and was not just answered with 200. The 40 from the start would mean it was lost.
  EXPECT_EQ(Num(At(At(At(record.root, "meta_json"), "controls"), "brightness")), 41);
  EXPECT_EQ(http->Post("/v1/driver-messages", kMessage, "application/json")->status, 200);
}

TEST(DevCoreFaultsTest, SlowDelaysTheReplyAndAStopReleasesIt) {
  DevCoreProcess core;
  ASSERT_TRUE(core.running());
  auto http = core.Http();

  setFault(*http, R"({"http":"slow","slow_ms":400})");
  const auto started = steady_clock::now();
  auto slow = http->Get(kLookup);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->status, 404);  // the ordinary answer, only late
  // The check allows 10 ms less than the delay that was set, as a margin for timing.
  EXPECT_GE(steady_clock::now() - started, milliseconds(390));

  // A long delay under way does not hold up the stop.
  setFault(*http, R"({"http":"slow","slow_ms":10000})");
  // Asks from a second thread with a client of its own, since the reply is delayed while this
  // thread stops the core.
  auto held = std::async(std::launch::async, [&] { return core.Http()->Get(kLookup); });
  const auto stopping = steady_clock::now();
  EXPECT_EQ(core.Stop(SIGTERM), 0);
  // Half the delay of 10 s: a stop that sat out the delay would take longer than this.
  EXPECT_LT(steady_clock::now() - stopping, milliseconds(5000));
  // Waits only for the request to end; whether it got a reply is left open.
  held.wait();
}

TEST(DevCoreFaultsTest, RefusesSettingsItDoesNotKnow) {
  DevCoreProcess core;
  ASSERT_TRUE(core.running());
  auto http = core.Http();
  // The second text of each pair is what the reply must start with, so the last one can leave out
  // the rest of the sentence.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "body is not JSON"},
      {R"({"http":"down"})", "http must be \"ok\", \"slow\", \"garbage\" or \"5xx\""},
      {R"({"http":"slow","slow_ms":-1})", "slow_ms must be an integer from 0 to 10000"},
      {R"({"http":"slow","slow_ms":1.5})", "slow_ms must be an integer"},
  };
  for (const auto& [body, says] : cases) {
    auto res = http->Put("/dev/faults", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    EXPECT_TRUE(res->body.starts_with(says)) << body << " answered: " << res->body;
  }
  // Two of the refused bodies hold a valid "slow" next to a bad slow_ms. The switch must still be
  // at "ok", so a setting is taken as a whole or not at all.
  EXPECT_EQ(At(ParseJson(http->Get("/dev/faults")->body).root, "http").text, "ok");
}

}  // namespace
}  // namespace testkit

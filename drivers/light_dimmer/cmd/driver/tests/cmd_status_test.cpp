// The status line the process entry gives a service manager, and what feeds
// it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "service_health.hpp"
#include "testkit/fakes.hpp"
#include "testkit/result_matchers.hpp"

namespace {

using namespace std::chrono_literals;
using testkit::IsOk;

// Checks how the outcomes of telemetry, lookups and bus polls turn into one status line.
// Hand-built facts go straight to the formatter first; then a record is fed timed outcomes and its
// facts are rendered or inspected. The last test wraps a fake publisher and reads what the wrapper
// noted from a record both hold. The text tests share a fixture that pins the process-wide time
// zone and puts it back, because the expected lines contain clock times.
class StatusTextTest : public ::testing::Test {
 protected:
  // The time of day in the line is local: UTC here, for the expected texts.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned;
    // nullopt keeps an unset TZ apart from an empty one.
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // 12:01:03 UTC on some day, plus `plus`.
  static cmd::WallClock::time_point At(std::chrono::seconds plus = 0s) {
    // sys_days counts from midnight UTC, so At(5s) prints as 12:01:08 only while TZ is UTC.
    return cmd::WallClock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 12 / 16)) +
           12h + 1min + 3s + plus;
  }
  std::optional<std::string> savedTZ_;
};

TEST_F(StatusTextTest, Table) {
  const cmd::Outcome ok{.ok = true, .since = At(-60s)};
  const cmd::Outcome failing{.ok = false, .since = At()};
  const cmd::Outcome failingLater{.ok = false, .since = At(5s)};
  struct Case {
    double brightness;
    cmd::HealthFacts facts;
    std::string text;
  };
  // Failing telemetry alone does not make the core unreachable, and working telemetry does not
  // prevent it: lookups and bus decide. The time shown is the later of their two failures,
  // whichever side it is on, and a fact without an outcome is left out of the text.
  const std::vector<Case> cases = {
      {40, {ok, ok, ok}, "brightness 40 %; core: telemetry ok, lookups ok, bus ok"},
      {42.5, {ok, std::nullopt, std::nullopt}, "brightness 42.5 %; core: telemetry ok"},
      {0, {}, "brightness 0 %; core: not tried yet"},
      {100, {failing, ok, ok}, "brightness 100 %; core: telemetry failing, lookups ok, bus ok"},
      // Lookups fail but the bus answers: reachable, something is wrong.
      {40, {ok, failing, ok}, "brightness 40 %; core: telemetry ok, lookups failing, bus ok"},
      {40,
       {ok, failing, failingLater},
       "brightness 40 %; core unreachable since 12:01:08: telemetry ok, lookups failing, bus "
       "failing"},
      {40,
       {ok, failingLater, failing},
       "brightness 40 %; core unreachable since 12:01:08: telemetry ok, lookups failing, bus "
       "failing"},
      // The first poll not answered yet.
      {40,
       {failing, failing, std::nullopt},
       "brightness 40 %; core unreachable since 12:01:03: telemetry failing, lookups failing"},
  };
  for (const Case& c : cases) EXPECT_EQ(cmd::StatusText(c.brightness, c.facts), c.text);
}

TEST_F(StatusTextTest, RecordKeepsTheMomentOfEachChange) {
  cmd::HealthRecord record;
  record.NoteLookup(true, At());
  record.NoteLookup(false, At(10s));
  record.NoteLookup(false, At(20s));  // still failing: since stays
  record.NotePoll(false, At(12s));
  // Lookups fail from 12:01:13 and the bus from 12:01:15, so the later one shows. Had the repeated
  // failure moved the lookup's moment, the line would read 12:01:23.
  EXPECT_EQ(cmd::StatusText(7, record.Facts()),
            "brightness 7 %; core unreachable since 12:01:15: lookups failing, bus failing");
  record.NoteLookup(true, At(30s));
  const cmd::HealthFacts facts = record.Facts();
  ASSERT_TRUE(facts.lookups);
  // A change back to ok restarts the moment as well.
  EXPECT_EQ(facts.lookups->since, At(30s));
  EXPECT_EQ(facts.telemetry, std::nullopt);
}

TEST(ObservedPublisher, PassesEverythingThroughAndNotesTelemetry) {
  auto inner = std::make_shared<testkit::FakePublisher>();
  auto record = std::make_shared<cmd::HealthRecord>();
  cmd::ObservedPublisher publisher(inner, record);
  const auto& ctx = driversdk::Context::Background();
  const driversdk::VariableUpdate variable{};
  const driversdk::StateUpdate state{};
  const driversdk::DeviceEvent event{};

  EXPECT_THAT(publisher.PublishVariable(ctx, variable), IsOk());
  EXPECT_THAT(publisher.PublishState(ctx, state), IsOk());
  ASSERT_TRUE(record->Facts().telemetry);
  EXPECT_TRUE(record->Facts().telemetry->ok);

  inner->SetFailing(true);
  EXPECT_FALSE(publisher.PublishVariable(ctx, variable));
  EXPECT_FALSE(record->Facts().telemetry->ok);
  // Other reports fail too but say nothing about telemetry.
  EXPECT_FALSE(publisher.PublishEvent(ctx, event));
  inner->SetFailing(false);
  EXPECT_THAT(publisher.PublishEvent(ctx, event), IsOk());
  // A successful event must not clear the telemetry failure noted before it.
  EXPECT_FALSE(record->Facts().telemetry->ok);
  // Two variables, one state and two events: the fake also keeps the reports it fails, so this
  // shows that failing calls were forwarded too.
  EXPECT_EQ(inner->Reports().size(), 5u);
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/fake_core_link.hpp"
#include "support/harness.hpp"
#include "support/running_driver.hpp"
#include "testkit/result_matchers.hpp"

namespace driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::CoreRecord;
using testkit::FakeCoreLink;
using testkit::IsOk;
using testkit::LinkState;
using testkit::Report;

// The loops over a fake link that answers at once (an idle poll ends after
// 20 ms with no messages).
class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h) {
      EXPECT_THAT(h->driver->Stop(driversdk::Context::Background()), IsOk());
    }
  }

  void start(std::string config = "") {
    h = std::make_unique<testkit::Harness>(std::move(config), "D", true, link);
    ASSERT_THAT(h->driver->Start(driversdk::Context::Background()), IsOk());
  }

  std::shared_ptr<FakeCoreLink> link = std::make_shared<FakeCoreLink>();
  std::unique_ptr<testkit::Harness> h;
};

TEST_F(Lifecycle, StartReportsInitialBrightnessWithoutAnnouncing) {
  start(R"({"initial_brightness":150})");
  ASSERT_TRUE(link->WaitFor([](const LinkState& s) { return !s.pollsAfter.empty(); }, seconds(10)));
  ASSERT_THAT(h->driver->Stop(driversdk::Context::Background()), IsOk());

  const auto reports = h->publisher->Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].text, R"({"brightness":100})");
  EXPECT_EQ(reports[1].text, R"({"brightness":100,"source":"DRIVER"})");
  EXPECT_EQ(reports[2].text, "100");
  EXPECT_EQ(reports[2].source, "DRIVER");
  EXPECT_TRUE(link->State().announcements.empty());
}

TEST_F(Lifecycle, StartSucceedsWhenPublisherFails) {
  h = std::make_unique<testkit::Harness>("", "D", true, link);
  h->publisher->SetFailing(true);
  ASSERT_THAT(h->driver->Start(driversdk::Context::Background()), IsOk());
  EXPECT_EQ(h->publisher->Reports().size(), 3u);
  EXPECT_TRUE(h->logger->Lines().empty());
}

TEST_F(Lifecycle, LoopsKeepGoingWhenTheCoreFails) {
  link->SetRecord(driversdk::Fail("core http get device: status 500 Internal Server Error"));
  for (int i = 0; i < 3; ++i) link->QueuePoll(driversdk::Fail("poll driver messages failed"));
  start();
  ASSERT_TRUE(link->WaitFor(
      [](const LinkState& s) { return s.lookups.size() >= 3 && s.pollsAfter.size() >= 4; },
      seconds(15)));
  EXPECT_EQ(h->logger->Lines().size(), 3u);
  EXPECT_EQ(h->driver->currentBrightness(), 100);
}

// Stop over a fake link whose poll stays open until the test lets it go:
// Stop may return only once both loops have ended, so not while the message
// loop is still inside that poll.
class StopOverFakeLink : public ::testing::Test {
 protected:
  void SetUp() override {
    link->HoldPolls();
    ASSERT_THAT(h.driver->Start(driversdk::Context::Background()), IsOk());
    // Both loops run: the control loop has looked the device up and the
    // message loop waits in its first poll.
    ASSERT_TRUE(
        link->WaitFor([](const LinkState& s) { return !s.lookups.empty() && s.callsInFlight == 1; },
                      seconds(10)));
  }
  void TearDown() override { link->ReleasePolls(); }

  // Runs Stop on its own thread (`ctx` must outlive the result); the result
  // says whether it succeeded and whether a link call was still open when it
  // returned.
  std::future<std::pair<bool, int>> stopAsync(const driversdk::Context& ctx) {
    return std::async(std::launch::async, [this, &ctx] {
      const bool ok = h.driver->Stop(ctx).has_value();
      return std::pair{ok, link->State().callsInFlight};
    });
  }

  std::shared_ptr<FakeCoreLink> link = std::make_shared<FakeCoreLink>();
  testkit::Harness h{"", "D", true, link};
};

TEST_F(StopOverFakeLink, StopTwiceAndFromTwoThreads) {
  const auto& background = driversdk::Context::Background();
  auto first = stopAsync(background);
  auto second = stopAsync(background);
  EXPECT_EQ(first.wait_for(milliseconds(200)), std::future_status::timeout);
  link->ReleasePolls();

  for (auto* stop : {&first, &second}) {
    const auto [ok, openCalls] = stop->get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(openCalls, 0);
  }
  const std::size_t polls = link->State().pollsAfter.size();
  EXPECT_THAT(h.driver->Stop(driversdk::Context::Background()), IsOk());
  EXPECT_EQ(link->State().pollsAfter.size(), polls);
}

TEST_F(StopOverFakeLink, StopWithExpiredContextStillWaitsForLoops) {
  const auto expired =
      driversdk::Context::WithTimeout(driversdk::Context::Background(), milliseconds(0));
  ASSERT_TRUE(expired.Done());
  auto stop = stopAsync(expired);
  EXPECT_EQ(stop.wait_for(milliseconds(200)), std::future_status::timeout);
  link->ReleasePolls();

  const auto [ok, openCalls] = stop.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(openCalls, 0);
}

// The loops' heartbeats: each loop beats while it runs, and a loop held
// inside a call beats no more while the other goes on.
TEST(LoopHeartbeatsTest, ALoopHeldInAPollStopsBeatingAlone) {
  using Clock = LoopHeartbeats::Clock;
  auto link = std::make_shared<FakeCoreLink>();
  link->HoldPolls();
  testkit::Harness h{"", "D", true, link};
  auto beats = std::make_shared<LoopHeartbeats>();
  h.driver->SetHeartbeats(beats);
  EXPECT_EQ(beats->LastControl(), std::nullopt);
  EXPECT_EQ(beats->LastMessage(), std::nullopt);
  ASSERT_THAT(h.driver->Start(driversdk::Context::Background()), IsOk());
  ASSERT_TRUE(link->WaitFor([](const LinkState& s) { return s.callsInFlight == 1; }, seconds(10)));

  // Polls a beat until `newer` holds for it; false after 10 s.
  auto waitBeat = [](auto read, auto newer) {
    const auto deadline = Clock::now() + seconds(10);
    while (Clock::now() < deadline) {
      if (auto t = read(); t && newer(*t)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  };
  auto control = [&] { return beats->LastControl(); };
  auto message = [&] { return beats->LastMessage(); };
  const auto held = beats->LastMessage();
  ASSERT_TRUE(held);
  // Several passes of the control loop while the poll stays open.
  const auto since = Clock::now();
  ASSERT_TRUE(
      waitBeat(control, [&](Clock::time_point t) { return t > since + milliseconds(600); }));
  EXPECT_EQ(beats->LastMessage(), held);

  const auto released = Clock::now();
  link->ReleasePolls();
  EXPECT_TRUE(waitBeat(message, [&](Clock::time_point t) { return t >= released; }));
  EXPECT_THAT(h.driver->Stop(driversdk::Context::Background()), IsOk());
}

// The same loops over the HTTP link: what an adopted value sends on the bus.
class LifecycleOnTheWire : public testkit::RunningDriver {};

TEST_F(LifecycleOnTheWire, ControlLoopAdoptsDesiredValueOnce) {
  core.SetIdleHold(milliseconds(20));
  core.SetDeviceReply({200, R"({"meta_json":{"controls":{"brightness":40}}})"});
  make();
  start();

  auto userReports = [](const std::vector<Report>& rs) {
    std::size_t n = 0;
    for (const Report& r : rs) n += r.kind == Report::Kind::Variable && r.source == "USER";
    return n;
  };
  ASSERT_TRUE(
      h->publisher->WaitFor([&](const auto& rs) { return userReports(rs) >= 1; }, seconds(10)));
  // Three more passes see the same desired value and change nothing.
  const std::size_t lookups = core.State().lookups.size();
  ASSERT_TRUE(core.WaitFor([&](const CoreRecord& s) { return s.lookups.size() >= lookups + 3; },
                           seconds(10)));
  ASSERT_THAT(h->driver->Stop(driversdk::Context::Background()), IsOk());

  EXPECT_EQ(userReports(h->publisher->Reports()), 1u);
  EXPECT_EQ(h->driver->currentBrightness(), 40);
  const auto posts = core.State().posts;
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(
      posts[0].body,
      R"({"source_driver_id":"light_dimmer","type":"dimming.changed","payload_json":{"device_id":"D","endpoint_key":"brightness","value":40}})");
}

}  // namespace
}  // namespace driver

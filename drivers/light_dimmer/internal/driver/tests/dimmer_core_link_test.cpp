// The dimmer over a fake link: what it does with the core's answers, apart
// from how they travel (the wire-level tests drive the HTTP link against the
// test kit's loopback core).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_core_link.hpp"
#include "support/harness.hpp"
#include "testkit/result_matchers.hpp"

namespace driver {
namespace {

using driversdk::ErrorCode;
using std::chrono::seconds;
using testkit::ErrorIs;
using testkit::FakeCoreLink;
using testkit::Harness;
using testkit::IsOk;
using testkit::LinkState;

// Only the id and payload vary; the sender and type are fixed, so the tests that use it differ
// just in order and value.
driversdk::DriverMessage setMessage(std::int64_t id, const std::string& payload) {
  driversdk::DriverMessage m;
  m.ID = id;
  m.SourceDriver = "scene_ctl";
  m.Type = "dimming.set";
  m.Payload = payload;
  return m;
}

// The driver starts at 40 for device D, so a test can tell an unchanged brightness from the
// default of 100.
class OverFakeLink : public ::testing::Test {
 protected:
  // Must stay declared before h, whose initializer passes it on; members are built in declaration
  // order. The test keeps its share to script answers and read back what the driver sent.
  std::shared_ptr<FakeCoreLink> link = std::make_shared<FakeCoreLink>();
  Harness h{R"({"initial_brightness":40})", "D", true, link};
};

// The link's error comes back from the pass as it is, and brightness and reports stay untouched.
// The single lookup shows that the pass does not try again by itself.
TEST_F(OverFakeLink, FailedLookupChangesNothing) {
  link->SetRecord(driversdk::Fail("core down"));
  const auto r = h.driver->applyDesiredControl();
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "core down"));
  EXPECT_EQ(h.driver->currentBrightness(), 40);
  EXPECT_TRUE(h.publisher->Reports().empty());
  EXPECT_EQ(link->State().lookups, std::vector<std::string>{"D"});
}

// 40 to 30 is a change, so it is stored, reported with source USER and announced once on the link.
TEST_F(OverFakeLink, AdoptedValueIsReportedThenAnnounced) {
  link->SetRecord(std::string(R"({"meta_json":{"controls":{"brightness":30}}})"));
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  EXPECT_EQ(h.driver->currentBrightness(), 30);
  ASSERT_EQ(h.publisher->Variables().size(), 1u);
  EXPECT_EQ(h.publisher->Variables()[0].source, "USER");
  const auto announced = link->State().announcements;
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].type, "dimming.changed");
  EXPECT_EQ(announced[0].payload, R"({"device_id":"D","endpoint_key":"brightness","value":30})");

  // The same desired value again: nothing more to report or announce.
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  // The second pass compares 30 with the stored 30, so both counts stay at 1.
  EXPECT_EQ(h.publisher->Variables().size(), 1u);
  EXPECT_EQ(link->State().announcements.size(), 1u);
}

// A failed announcement does not fail the pass: the value is already adopted, and the error is
// only logged, as a flat list of key and value.
TEST_F(OverFakeLink, FailedAnnouncementIsOneDebugLine) {
  link->SetRecord(std::string(R"({"meta_json":{"controls":{"brightness":30}}})"));
  link->SetAnnounceResult(driversdk::Fail("bus down"));
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  const auto lines = h.logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "DEBUG");
  EXPECT_EQ(lines[0].msg, "driver-messages publish failed");
  EXPECT_EQ(lines[0].kv, (std::vector<std::string>{"err", "bus down"}));
}

// The loop asks after the highest id it has seen, handles a batch in the
// order given, and after a failed poll asks for the same messages again.
TEST_F(OverFakeLink, MessageLoopFollowsTheAfterIdAcrossAFailure) {
  // The ids are out of order on purpose. Message 3 comes after 7 and is still handled, and the
  // next poll must ask after 9, the highest id.
  link->QueuePoll(std::vector<driversdk::DriverMessage>{setMessage(7, R"({"value":7})"),
                                                        setMessage(3, R"({"value":3})"),
                                                        setMessage(9, R"({"value":9})")});
  link->QueuePoll(driversdk::Fail("bus down"));
  ASSERT_THAT(h.driver->Start(driversdk::Context::Background()), IsOk());
  // The third poll can only come after the batch and the failure, so waiting for it covers both
  // before the driver is stopped.
  ASSERT_TRUE(
      link->WaitFor([](const LinkState& s) { return s.pollsAfter.size() >= 3; }, seconds(10)));
  ASSERT_THAT(h.driver->Stop(driversdk::Context::Background()), IsOk());

  const auto after = link->State().pollsAfter;
  // Only the first three are compared, since the loop may poll again before it stops. 0 is the
  // start, 9 follows the batch, and the second 9 shows that the failure did not move the id.
  EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + 3),
            (std::vector<std::int64_t>{0, 9, 9}));
  std::vector<std::string> values;
  for (const auto& v : h.publisher->Variables()) values.push_back(v.text + "/" + v.source);
  // The leading 40 is the initial brightness, reported on start. Values set by message carry the
  // source DRIVER, and so nothing is announced for them.
  EXPECT_EQ(values, (std::vector<std::string>{"40/DRIVER", "7/DRIVER", "3/DRIVER", "9/DRIVER"}));
  EXPECT_TRUE(link->State().announcements.empty());
  const auto lines = h.logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "driver-messages poll failed");
  EXPECT_EQ(lines[0].kv, (std::vector<std::string>{"err", "bus down"}));
}

// With no link a pass is an error, but publishing still works: a USER value, which would otherwise
// be announced, succeeds with its three local reports.
TEST(WithoutCoreLink, PassFailsAndNothingIsAnnounced) {
  Harness h;
  const auto r = h.driver->applyDesiredControl();
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "no core link"));
  EXPECT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), 40, "USER"));
  EXPECT_EQ(h.publisher->Reports().size(), 3u);
}

}  // namespace
}  // namespace driver

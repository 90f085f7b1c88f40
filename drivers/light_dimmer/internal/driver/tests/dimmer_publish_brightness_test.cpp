/*
 * Checks what one brightness change sends out: a state, an event and a variable report in that
 * order, then, only for the source "USER" and with a core link present, an announcement on the
 * bus. The loops are never started, so the tests call the driver or its link directly and can
 * count each report and request. Failures of the publisher or the bus must not change the result
 * of the call, and a failed announcement costs at most one debug line. A loopback bus shows the
 * request bodies, a scripted listener shows which connection each request used, and a fake link
 * gives a set failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/fake_core_link.hpp"
#include "support/harness.hpp"
#include "support/http_link.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/scripted_listener.hpp"

namespace driver {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testkit::IsOk;
using testkit::Report;
using testkit::ScriptedListener;

// A device record whose desired brightness is 30.
constexpr const char* kRecordAt30 = R"({"meta_json":{"controls":{"brightness":30}}})";

// `state`, `event` and `value` are the exact texts of the three reports, in the order in which
// they are sent.
struct PublishCase {
  const char* name;
  std::string deviceID;
  double v;
  std::string source;
  std::string state;
  std::string event;
  std::string value;
  std::string announced;  // the whole publish body; empty: no announcement
};

TEST(PublishBrightness, ReportTextsAndOrder) {
  const PublishCase cases[] = {
      {"user value", "D", 40, "USER", R"({"brightness":40})",
       R"({"brightness":40,"source":"USER"})", "40",
       R"({"source_driver_id":"light_dimmer","type":"dimming.changed","payload_json":{"device_id":"D","endpoint_key":"brightness","value":40}})"},
      {"driver value", "D", 40, "DRIVER", R"({"brightness":40})",
       R"({"brightness":40,"source":"DRIVER"})", "40", ""},
      {"source in small letters", "D", 40, "user", R"({"brightness":40})",
       R"({"brightness":40,"source":"user"})", "40", ""},
      {"fraction", "D", 12.5, "DRIVER", R"({"brightness":12.5})",
       R"({"brightness":12.5,"source":"DRIVER"})", "12.5", ""},
      {"negative zero", "D", -0.0, "USER", R"({"brightness":-0})",
       R"({"brightness":-0,"source":"USER"})", "-0",
       R"({"source_driver_id":"light_dimmer","type":"dimming.changed","payload_json":{"device_id":"D","endpoint_key":"brightness","value":-0}})"},
      {"tiny", "D", 1e-7, "DRIVER", R"({"brightness":1e-7})",
       R"({"brightness":1e-7,"source":"DRIVER"})", "1e-7", ""},
      {"device id with html characters", "a<b>&c", 100, "USER", R"({"brightness":100})",
       R"({"brightness":100,"source":"USER"})", "100",
       R"({"source_driver_id":"light_dimmer","type":"dimming.changed","payload_json":{"device_id":"a\u003cb\u003e\u0026c","endpoint_key":"brightness","value":100}})"},
  };
  for (const PublishCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus per row, so that the posts counted below belong to this row. It is declared before
    // the harness and therefore outlives the driver that talks to it.
    testkit::LoopbackCore bus{testkit::kHTTPCore};
    testkit::Harness h("", c.deviceID, true, testkit::LinkTo(bus));

    ASSERT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), c.v, c.source));

    const std::vector<Report> reports = h.publisher->Reports();
    // The references below index the list, so a wrong count has to end the test here.
    ASSERT_EQ(reports.size(), 3u);
    const Report& state = reports[0];
    const Report& event = reports[1];
    const Report& variable = reports[2];

    EXPECT_EQ(state.kind, Report::Kind::State);
    // The reports carry the device ID as it is; only the announcement's JSON text escapes it.
    EXPECT_EQ(state.deviceID, c.deviceID);
    EXPECT_EQ(state.text, c.state);

    EXPECT_EQ(event.kind, Report::Kind::Event);
    EXPECT_EQ(event.deviceID, c.deviceID);
    EXPECT_EQ(event.type, "BRIGHTNESS_CHANGED");
    EXPECT_EQ(event.severity, "INFO");
    EXPECT_EQ(event.text, c.event);

    EXPECT_EQ(variable.kind, Report::Kind::Variable);
    EXPECT_EQ(variable.deviceID, c.deviceID);
    EXPECT_EQ(variable.key, "brightness");
    EXPECT_EQ(variable.text, c.value);
    EXPECT_EQ(variable.quality, "GOOD");
    EXPECT_EQ(variable.source, c.source);

    // One clock reading per record, in report order.
    EXPECT_EQ(state.at, testkit::FakeClock::Start());
    // The fake clock moves on by one second at each reading. Offsets of 0, 1 and 2 seconds thus
    // show three separate readings with no other between them.
    EXPECT_EQ(event.at, testkit::FakeClock::Start() + seconds(1));
    EXPECT_EQ(variable.at, testkit::FakeClock::Start() + seconds(2));

    const auto posts = bus.State().posts;
    if (c.announced.empty()) {
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].body, c.announced);
      // Sequence numbers are comparable between the publisher and the bus, so this shows that the
      // announcement leaves after the last report.
      EXPECT_GT(posts[0].seq, variable.seq);
    }
    EXPECT_TRUE(h.logger->Lines().empty());
  }
}

TEST(PublishBrightness, NoAnnouncementWithoutCoreLink) {
  // The default harness has no core link. The source is "USER", which would be announced if there
  // were one, so this covers the path where the announcement has to be skipped.
  testkit::Harness h;
  ASSERT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), 40, "USER"));
  EXPECT_EQ(h.publisher->Reports().size(), 3u);
}

TEST(PublishBrightness, FailingPublisherIsNeitherLoggedNorReturned) {
  testkit::Harness h;
  h.publisher->SetFailing(true);
  // The result is true although every report fails, so a caller cannot learn of publisher trouble
  // from it.
  EXPECT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), 40, "DRIVER"));
  // Every report is still attempted after a failed one.
  EXPECT_EQ(h.publisher->Reports().size(), 3u);
  // Unlike a failed announcement, a failed report leaves no debug line.
  EXPECT_TRUE(h.logger->Lines().empty());
}

struct AnnouncementFailure {
  const char* name;
  testkit::HttpReply reply;
  std::string wantErr;  // empty: only check that there is one
};

TEST(PublishBrightness, FailedAnnouncementGivesOneDebugLine) {
  // The first case is answered at once with an error status, whose text must reach the log without
  // its line break. The second is held for 5 s, so the driver's own deadline ends it and the
  // wording is left open.
  const AnnouncementFailure cases[] = {
      {"refused",
       {500, "nope\n", {}},
       "publish driver message failed: 500 Internal Server Error: nope"},
      // The bus holds the request far beyond the announcement's deadline.
      {"too slow", {200, "{}", seconds(5)}, ""},
  };
  for (const AnnouncementFailure& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::LoopbackCore bus{testkit::kHTTPCore};
    bus.SetPostReply(c.reply);
    testkit::Harness h("", "D", true, testkit::LinkTo(bus));

    const auto began = std::chrono::steady_clock::now();
    // A lost announcement does not make the call fail; it shows only in the log.
    EXPECT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), 40, "USER"));
    // The 750 ms deadline, with a wide margin, well short of the bus's hold.
    EXPECT_LT(std::chrono::steady_clock::now() - began, seconds(4));

    const auto lines = h.logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].msg, "driver-messages publish failed");
    ASSERT_EQ(lines[0].kv.size(), 2u);
    EXPECT_EQ(lines[0].kv[0], "err");
    if (!c.wantErr.empty()) {
      EXPECT_EQ(lines[0].kv[1], c.wantErr);
    } else {
      EXPECT_FALSE(lines[0].kv[1].empty());
    }
  }
}

// The announcement follows the lookup on its kept-alive connection. A core
// that reads the announcement and closes without a reply has had it: the
// driver never writes it again, whatever a new connection would answer, and
// logs its failure once.
TEST(PublishBrightness, AnnouncementLostWithItsConnectionIsNeverSentAgain) {
  struct Case {
    const char* name;
    // The answer to an announcement on any connection but the first. It would come into play only
    // if the driver wrote the announcement a second time.
    ScriptedListener::Answer onNewConnection;
  };
  const Case cases[] = {
      {"core closes again", ScriptedListener::Hangup()},
      {"core would accept it", ScriptedListener::Ok(R"({"delivered_to":[]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup gets the record on whichever connection it comes. An announcement on connection 0
    // is read and then cut off without a reply, so the driver cannot tell whether it was taken.
    ScriptedListener core([&](const ScriptedListener::Request& req) {
      if (req.method == "GET") return ScriptedListener::Ok(kRecordAt30);
      return req.connection == 0 ? ScriptedListener::Hangup() : c.onNewConnection;
    });
    testkit::Harness h("", "D", true,
                       std::make_shared<corelink::HttpCoreLink>([&] { return core.URL(); }));

    // This one call makes both requests: it looks the device up, adopts the desired 30 in place of
    // the initial 100 and announces the change.
    ASSERT_TRUE(h.driver->applyDesiredControl());
    // The adopted value stays even though its announcement was lost.
    EXPECT_EQ(h.driver->currentBrightness(), 30);

    const auto requests = core.Requests();
    // One lookup and one announcement; a repeated announcement would be a third request.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].connection, requests[0].connection) << "the lookup's connection is kept";
    const auto lines = h.logger->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].msg, "driver-messages publish failed");
  }
}

// A kept-alive connection that the core closed while it was idle is replaced
// before the announcement is written: it goes out once, and goes through.
TEST(PublishBrightness, AnnouncementAfterTheCoreClosedTheIdleConnectionGoesThrough) {
  ScriptedListener core([](const ScriptedListener::Request& req) {
    if (req.method == "GET") {
      auto answer = ScriptedListener::Ok(kRecordAt30);
      answer.close = true;  // after the reply, as an idle timeout would
      return answer;
    }
    return ScriptedListener::Ok(R"({"delivered_to":[]})");
  });
  // The link is used without a driver here, so that the result of Announce itself can be checked.
  corelink::HttpCoreLink link([&] { return core.URL(); });
  ASSERT_THAT(link.LookUpDevice("D"), IsOk());
  // Without this wait the announcement could be written before the close has taken place, and the
  // test would no longer cover an idle connection that is already closed.
  ASSERT_TRUE(core.WaitForClosed(1, seconds(10)));

  const auto sent = link.Announce("dimming.changed", R"({"value":30})");
  EXPECT_THAT(sent, IsOk());
  const auto requests = core.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  // Connections are numbered from 0, so 1 is the replacement. With two requests in all, the
  // announcement was not tried on the old connection first.
  EXPECT_EQ(requests[1].connection, 1);
}

TEST(PublishBrightness, FailedAnnouncementWithoutLoggerIsSilent) {
  auto link = std::make_shared<testkit::FakeCoreLink>();
  link->SetAnnounceResult(driversdk::Fail("bus busy"));
  testkit::Harness h("", "D", /*withLogger=*/false, link);
  EXPECT_TRUE(h.driver->publishBrightness(driversdk::Context::Background(), 40, "USER"));
  // Shows that the announcement was tried and failed, so the silence comes from the missing logger
  // and not from a skipped step.
  EXPECT_EQ(link->State().announcements.size(), 1u);
  EXPECT_TRUE(h.logger->Lines().empty());
}

}  // namespace
}  // namespace driver

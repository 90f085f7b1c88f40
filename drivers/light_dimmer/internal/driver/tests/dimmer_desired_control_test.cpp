#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelink/http_core_link.hpp"
#include "support/fake_core_link.hpp"
#include "support/harness.hpp"
#include "support/http_link.hpp"
#include "testkit/http_listener.hpp"
#include "testkit/raw_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/scripted_listener.hpp"
#include "testkit/tls.hpp"

namespace driver {
namespace {

using driversdk::ErrorCode;
using std::chrono::milliseconds;
using testkit::ErrorIs;
using testkit::FakeCoreLink;
using testkit::Harness;
using testkit::HttpReply;
using testkit::IsOk;
using testkit::LinkTo;
using testkit::LoopbackCore;

// The core at the stand-in, reached through the driver's HTTP link.
class DesiredControl : public ::testing::Test {
 protected:
  LoopbackCore core{testkit::kHTTPCore};

  Harness make(std::string config = "", std::string deviceID = "D") {
    return Harness(std::move(config), std::move(deviceID), true, LinkTo(core));
  }
};

struct PassCase {
  const char* name;
  HttpReply reply;
  double initial;
  bool ok;
  double want;  // the brightness after the pass; a change means one USER report
};

std::string controls(const std::string& brightness) {
  return R"({"meta_json":{"controls":{"brightness":)" + brightness + "}}}";
}

// A meta_json whose member "deep" holds arrays nested `depth` levels deep.
std::string deepMeta(int depth) {
  return R"({"meta_json":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"controls":{"brightness":30}}})";
}

// The result of one pass: its success, the brightness after it, and one
// USER report and one announcement exactly when the brightness changed.
void expectPass(const PassCase& c, const Harness& h, const driversdk::Result<void>& r,
                std::size_t announced) {
  if (c.ok) {
    EXPECT_THAT(r, IsOk());
  } else {
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_EQ(h.driver->currentBrightness(), c.want);
  const auto variables = h.publisher->Variables();
  if (c.want != c.initial) {
    ASSERT_EQ(variables.size(), 1u);
    EXPECT_EQ(variables[0].source, "USER");
    EXPECT_EQ(announced, 1u);
  } else {
    EXPECT_TRUE(variables.empty());
    EXPECT_EQ(announced, 0u);
  }
}

// What the pass makes of each device record, over a fake link that hands
// the record over as it is (every reply here has status 200).
TEST(DesiredControlRecord, OnePass) {
  const PassCase cases[] = {
      {"empty controls, no fallback",
       {200, R"({"meta_json":{"controls":{},"variables":{"brightness":30}}})"},
       100,
       true,
       100},
      {"null controls, variables used",
       {200, R"({"meta_json":{"controls":null,"variables":{"brightness":30}}})"},
       100,
       true,
       30},
      {"text controls, variables used",
       {200, R"({"meta_json":{"controls":"x","variables":{"brightness":30}}})"},
       100,
       true,
       30},
      {"controls before variables",
       {200, R"({"meta_json":{"variables":{"brightness":30},"controls":{"brightness":70}}})"},
       100,
       true,
       70},
      {"number in a text", {200, controls(R"(" 42 ")")}, 100, true, 42},
      {"null brightness", {200, controls("null")}, 100, true, 100},
      {"boolean brightness", {200, controls("true")}, 100, true, 100},
      {"word brightness", {200, controls(R"("bright")")}, 100, true, 100},
      {"above range", {200, controls("150")}, 40, true, 100},
      {"below range", {200, controls("-5")}, 40, true, 0},
      {"NaN text", {200, controls(R"("NaN")")}, 40, true, 0},
      {"Infinity text", {200, controls(R"("Infinity")")}, 40, true, 0},
      {"below threshold", {200, controls("40.4")}, 40, true, 40},
      {"threshold up", {200, controls("40.5")}, 40, true, 40.5},
      {"threshold down", {200, controls("39.5")}, 40, true, 39.5},
      {"empty body", {200, ""}, 40, false, 40},
      {"array body", {200, "[1,2]"}, 40, false, 40},
      {"malformed body", {200, "{\"meta_json\":"}, 40, false, 40},
      {"null body", {200, "null"}, 40, true, 40},
      {"no meta_json", {200, "{}"}, 40, true, 40},
      {"null meta_json", {200, R"({"meta_json":null})"}, 40, true, 40},
      {"meta_json of wrong type", {200, R"({"meta_json":5})"}, 40, false, 40},
      {"number beyond range in meta_json", {200, R"({"meta_json":{"x":1e400}})"}, 40, false, 40},
      {"number beyond range outside meta_json",
       {200, R"({"x":1e400,"meta_json":{"controls":{"brightness":20}}})"},
       40,
       true,
       20},
      {"meta_json in capitals",
       {200, R"({"META_JSON":{"controls":{"brightness":20}}})"},
       40,
       true,
       20},
      {"controls in other case",
       {200, R"({"meta_json":{"Controls":{"brightness":20}}})"},
       40,
       true,
       40},
      {"brightness in other case",
       {200, R"({"meta_json":{"controls":{"Brightness":20}}})"},
       40,
       true,
       40},
      {"variables only", {200, R"({"meta_json":{"variables":{"brightness":"55"}}})"}, 40, true, 55},
      // A repeated meta_json merges into the same map; null empties it.
      {"meta_json repeated, then null",
       {200, R"({"meta_json":{"controls":{"brightness":30}},"meta_json":null})"},
       40,
       true,
       40},
      {"meta_json repeated in capitals, keys added",
       {200, R"({"meta_json":{"controls":{"brightness":30}},"META_JSON":{"x":1}})"},
       40,
       true,
       30},
      {"meta_json repeated, a key in both takes the later value",
       {200, R"({"meta_json":{"controls":{"brightness":30}},"meta_json":{"controls":{"x":1}}})"},
       40,
       true,
       40},
      {"meta_json repeated, later controls null",
       {200, R"({"meta_json":{"variables":{"brightness":30},"controls":{"brightness":70}},)"
             R"("Meta_Json":{"controls":null}})"},
       40,
       true,
       30},
      {"meta_json null, then an object",
       {200, R"({"meta_json":null,"meta_json":{"controls":{"brightness":30}}})"},
       40,
       true,
       30},
      {"brightness repeated, the last counts",
       {200, R"({"meta_json":{"controls":{"brightness":10,"brightness":60}}})"},
       40,
       true,
       60},
      {"controls repeated, the last replaces the first",
       {200, R"({"meta_json":{"controls":{"brightness":30},"controls":{},)"
             R"("variables":{"brightness":50}}})"},
       40,
       true,
       40},
      {"controls an array, variables used",
       {200, R"({"meta_json":{"controls":[{"brightness":5}],"variables":{"brightness":30}}})"},
       40,
       true,
       30},
      {"names written with escapes",
       {200, R"({"meta_\u006Ason":{"contr\u006fls":{"bright\u006Eess":25}}})"},
       40,
       true,
       25},
      {"brightness deeper down not read",
       {200, R"({"meta_json":{"controls":{"x":{"brightness":25}},"brightness":26}})"},
       40,
       true,
       40},
      {"number beyond range in an array in meta_json",
       {200, R"({"meta_json":{"x":[1,1e400],"controls":{"brightness":20}}})"},
       40,
       false,
       40},
      {"meta_json an array", {200, R"({"meta_json":[1e400]})"}, 40, false, 40},
      {"malformed after a usable value",
       {200, R"({"meta_json":{"controls":{"brightness":20}},)"},
       40,
       false,
       40},
      // The body may nest 10000 levels in all (the root and meta_json are 2).
      {"600 levels deep in meta_json", {200, deepMeta(600)}, 40, true, 30},
      {"10000 levels in all", {200, deepMeta(9998)}, 40, true, 30},
      {"10001 levels in all", {200, deepMeta(9999)}, 40, false, 40},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto link = std::make_shared<FakeCoreLink>();
    link->SetRecord(c.reply.body);
    Harness h("{\"initial_brightness\":" + std::to_string(c.initial) + "}", "D", true, link);
    const auto r = h.driver->applyDesiredControl();
    expectPass(c, h, r, link->State().announcements.size());
  }
}

// The pass over the wire: the reply's status, and a body read only up to
// its first value.
TEST_F(DesiredControl, OnePass) {
  const PassCase cases[] = {
      {"controls", {200, controls("30")}, 100, true, 30},
      {"status 404", {404, "no such device"}, 40, false, 40},
      {"status 500", {500, controls("10")}, 40, false, 40},
      {"status 201", {201, controls("10")}, 40, true, 10},
      {"two objects, first used", {200, controls("20") + controls("80")}, 40, true, 20},
      {"first object then garbage", {200, controls("20") + "garbage"}, 40, true, 20},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    core.SetDeviceReply(c.reply);
    Harness h = make("{\"initial_brightness\":" + std::to_string(c.initial) + "}");
    const std::size_t postsBefore = core.State().posts.size();
    const auto r = h.driver->applyDesiredControl();
    expectPass(c, h, r, core.State().posts.size() - postsBefore);
  }
}

TEST_F(DesiredControl, StatusErrorNamesTheStatus) {
  core.SetDeviceReply({404, "missing"});
  Harness h = make();
  const auto r = h.driver->applyDesiredControl();
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "core http get device: status 404 Not Found"));
}

TEST_F(DesiredControl, SameDesiredValueReportedOnce) {
  core.SetDeviceReply({200, controls("40")});
  Harness h = make();
  for (int pass = 0; pass < 3; ++pass) ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  EXPECT_EQ(h.publisher->Variables().size(), 1u);
  EXPECT_EQ(core.State().lookups.size(), 3u);
}

TEST_F(DesiredControl, SlowReplyEndsWithDeadline) {
  core.SetDeviceReply({200, controls("10"), std::chrono::seconds(3)});
  Harness h = make();
  const auto began = std::chrono::steady_clock::now();
  const auto r = h.driver->applyDesiredControl();
  EXPECT_THAT(r, ErrorIs(ErrorCode::DeadlineExceeded));
  // 750 ms, with a wide margin, well short of the stand-in's 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
  EXPECT_EQ(h.driver->currentBrightness(), 100);
}

TEST_F(DesiredControl, DeviceIdSentEscaped) {
  core.SetDeviceReply({200, "{}"});
  Harness h = make("", "a&b #c");
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  const auto lookups = core.State().lookups;
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].id, "a&b #c");
  EXPECT_EQ(lookups[0].target, "/v1/devices?id=a%26b+%23c");
}

TEST_F(DesiredControl, UuidSentUnchanged) {
  Harness h = make("", "3f2b8c1e-9a4d-4e6f-b2c1-0d9e8f7a6b5c");
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  const auto lookups = core.State().lookups;
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].target, "/v1/devices?id=3f2b8c1e-9a4d-4e6f-b2c1-0d9e8f7a6b5c");
}

// The link asks for the core's address on every pass: a pass after the
// address changed goes to the new one.
TEST_F(DesiredControl, AddressResolvedOnEveryPass) {
  LoopbackCore other{testkit::kHTTPCore};
  other.SetDeviceReply({200, controls("60")});
  core.SetDeviceReply({200, controls("20")});
  std::mutex mu;
  std::string current = core.URL();
  auto link = std::make_shared<corelink::HttpCoreLink>([&] {
    std::lock_guard lock(mu);
    return current;
  });
  Harness h("", "D", true, link);
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  EXPECT_EQ(h.driver->currentBrightness(), 20);
  {
    std::lock_guard lock(mu);
    current = other.URL();
  }
  ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
  EXPECT_EQ(h.driver->currentBrightness(), 60);
  EXPECT_EQ(core.State().lookups.size(), 1u);
  ASSERT_EQ(other.State().lookups.size(), 1u);
  EXPECT_EQ(other.State().lookups[0].target, "/v1/devices?id=D");
}

// A core that sends the status line, a Content-Length longer than what it
// then sends (`record` and nothing more) and holds every connection open
// without another byte until it goes away.
testkit::RawListener StallingCore(const std::string& record) {
  return testkit::RawListener(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(record.size() + 1000) + "\r\n\r\n" + record,
      testkit::RawListener::After::kHold);
}

// The record is one JSON value: once it is complete the lookup returns it,
// with no wait for the rest that the reply announced, and the next lookup
// starts on a new connection (at once, not after the 750 ms deadline).
TEST(DesiredControlStream, FirstValueIsReturnedWithoutWaitingForTheBodyToEnd) {
  const std::string record = R"({"meta_json":{"controls":{"brightness":30}}})";
  auto core = StallingCore(record + " ");
  corelink::HttpCoreLink link([&] { return core.URL(); });
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const auto began = std::chrono::steady_clock::now();
    const auto r = link.LookUpDevice("D");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->starts_with(record)) << *r;
    // Far below the 750 ms that waiting for the announced length would take.
    EXPECT_LT(took, milliseconds(400));
  }
  EXPECT_EQ(core.Connections(), 2) << "a connection left mid-body was reused";
}

// A body that stops before its first value is complete fails with the read
// error (here the deadline's), and the pass changes nothing.
TEST(DesiredControlStream, BodyEndingInsideTheFirstValueFails) {
  auto core = StallingCore(R"({"meta_json":{"controls":{"brightness":30})");
  Harness h("", "D", true, std::make_shared<corelink::HttpCoreLink>([&] { return core.URL(); }));
  const auto r = h.driver->applyDesiredControl();
  EXPECT_THAT(r, ErrorIs(ErrorCode::DeadlineExceeded));
  EXPECT_EQ(h.driver->currentBrightness(), 100);
}

// Of a reply with another status only the status counts: the lookup ends
// with the status error as soon as the header is in, however much body the
// core announces or streams, and the connection is closed unread.
TEST(DesiredControlStream, BodyOfAnotherStatusIsNotRead) {
  // 300 MB announced, a few bytes sent, then nothing more.
  testkit::RawListener announcing(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 300000000\r\n\r\nxxxx",
      testkit::RawListener::After::kHold);
  // An endless chunked body, 64 KiB a chunk, until the connection is gone.
  std::mutex mu;
  std::condition_variable ended;
  bool streamEnded = false;
  std::size_t streamed = 0;
  testkit::HttpListener streaming;
  streaming.Handle("GET", "/v1/devices",
                   [&](const testkit::ServedRequest&, testkit::HttpResponder& res) {
                     res.status = 404;
                     const std::string chunk(64 * 1024, 'x');
                     const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                     std::size_t sent = 0;
                     while (std::chrono::steady_clock::now() < limit && res.WriteChunk(chunk))
                       sent += chunk.size();
                     std::lock_guard lock(mu);
                     streamEnded = true;
                     streamed = sent;
                     ended.notify_all();
                   });
  ASSERT_TRUE(streaming.Start());
  struct Case {
    const char* name;
    std::string url;
    const char* status;
  };
  const Case cases[] = {
      {"300 MB announced", announcing.URL(), "500 Internal Server Error"},
      {"endless chunks", streaming.URL(), "404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    corelink::HttpCoreLink link([&] { return c.url; });
    const auto began = std::chrono::steady_clock::now();
    const auto r = link.LookUpDevice("D");
    // Far below the 750 ms deadline that reading on would run into.
    EXPECT_LT(std::chrono::steady_clock::now() - began, milliseconds(400));
    EXPECT_THAT(
        r, ErrorIs(ErrorCode::Unknown, std::string("core http get device: status ") + c.status));
  }
  // The stream stopped because the driver hung up, long before its limit.
  std::unique_lock lock(mu);
  EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(10), [&] { return streamEnded; }))
      << "the driver kept the endless body's connection open";
  EXPECT_LT(streamed, std::size_t{64} << 20);
}

// A lookup only reads, so when the core drops its kept-alive connection on
// receiving it, it is asked once more on a new connection, and the pass does
// not fail.
TEST(DesiredControlStream, LookupWhoseKeptConnectionIsDroppedIsAskedAgain) {
  using testkit::ScriptedListener;
  const std::string record = R"({"meta_json":{"controls":{"brightness":30}}})";
  int answered = 0;
  ScriptedListener core([&](const ScriptedListener::Request&) {
    // The first lookup is answered; the second is read and dropped.
    return answered++ == 1 ? ScriptedListener::Hangup() : ScriptedListener::Ok(record);
  });
  corelink::HttpCoreLink link([&] { return core.URL(); });
  ASSERT_THAT(link.LookUpDevice("D"), IsOk());
  EXPECT_THAT(link.LookUpDevice("D"), testkit::IsOkAndHolds(record));
  const auto requests = core.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, 0);
  EXPECT_EQ(requests[2].connection, 1);
}

// The core answers the first lookup and, in the same TCP write, sends one
// more reply nobody asked for (over https in a TLS record of its own, which
// OpenSSL reads ahead with the first). The announcement of the adopted value
// and the next pass go over new connections: neither takes the stale reply
// for its own, and the stale value is never adopted.
TEST(DesiredControlStream, ReplyNobodyAskedForIsNeverAdopted) {
  using testkit::ScriptedListener;
  auto record = [](int brightness) {
    return ScriptedListener::Ok(R"({"meta_json":{"controls":{"brightness":)" +
                                std::to_string(brightness) + "}}}")
        .reply.value();
  };
  // One CA for the program: its trust store is loaded once.
  static const auto pki = testkit::TestPki::Create();
  ASSERT_THAT(pki, IsOk());
  auto cert = (*pki)->Issue("core", {.dnsNames = {"localhost"}});
  ASSERT_THAT(cert, IsOk());
  ::setenv("SSL_CERT_FILE", (*pki)->CaFile().c_str(), 1);  // before the first https request
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    ScriptedListener core([&](const ScriptedListener::Request& req) {
      if (req.connection == 0) return ScriptedListener::Answer{record(40) + record(99), false};
      return ScriptedListener::Answer{record(41), false};
    });
    const int corePort = core.Port();
    testkit::TlsFront front(corePort, *cert);
    front.SetRecordSize(record(40).size());
    ASSERT_TRUE(front.Start());
    const std::string url = tls ? "https://localhost:" + std::to_string(front.Port()) : core.URL();
    Harness h("", "D", true, std::make_shared<corelink::HttpCoreLink>([&] { return url; }));

    ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
    EXPECT_EQ(h.driver->currentBrightness(), 40);
    ASSERT_THAT(h.driver->applyDesiredControl(), IsOk());
    EXPECT_EQ(h.driver->currentBrightness(), 41);
    // Nothing after the first lookup went over the connection that held the
    // stale reply: not the announcement of 40, not the next lookup.
    const auto requests = core.Requests();
    ASSERT_GE(requests.size(), 2U);
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_NE(requests[i].connection, 0) << requests[i].method << " " << requests[i].target;
    }
  }
}

TEST(DesiredControlUnreachable, BadAddressEndsPassWithError) {
  const std::string addrs[] = {"http://127.0.0.1:1", "not a url", "ftp://127.0.0.1:1"};
  for (const std::string& a : addrs) {
    Harness h("", "D", true, std::make_shared<corelink::HttpCoreLink>([a] { return a; }));
    EXPECT_FALSE(h.driver->applyDesiredControl().has_value()) << a;
    EXPECT_EQ(h.driver->currentBrightness(), 100);
  }
}

}  // namespace
}  // namespace driver

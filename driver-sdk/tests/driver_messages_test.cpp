/*
 * Runs the driver message client against an HTTP listener and checks both what Publish and Poll
 * put on the wire and how replies and failures become results. The Bus fixture serves one canned
 * status and body for GET and POST on the same path and records each request, so a test sets the
 * reply first, calls the client, then reads the records back. The listener's handler and the test
 * body share that state under one mutex. Poll's decoding is also compared with DecodePollReply and
 * with a reference that reads the whole tree, so the different ways of reading the same bytes have
 * to agree.
 */
#include "driversdk/driver_messages.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "testkit/http_listener.hpp"
#include "testkit/result_matchers.hpp"
#include "testkit/whole_tree.hpp"

namespace driversdk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::ErrorIs;
using testkit::IsOk;

struct Recorded {
  std::string method, target, body, contentType;
};

// A bus stand-in that records every request and answers with a canned reply.
class Bus : public ::testing::Test {
 protected:
  // The client is made last because it needs the listener's URL. If Start fails, the fatal
  // assertion leaves SetUp and the test body is not run.
  void SetUp() override {
    // Both routes use this one handler. The lock covers the recording and the answer together, so
    // a request gets a status and body that belong to the same Reply call.
    auto handler = [this](const testkit::ServedRequest& req, testkit::HttpResponder& res) {
      std::lock_guard lock(mu_);
      requests_.push_back({req.method, req.target, req.body, req.Header("Content-Type")});
      res.status = status_;
      res.contentType = "application/json";
      res.body = reply_;
    };
    http_.Handle("GET", "/v1/driver-messages", handler);
    http_.Handle("POST", "/v1/driver-messages", handler);
    ASSERT_TRUE(http_.Start());
    client_ = NewDriverMessageClient(http_.URL());
  }

  // The reply stays in force for all later requests until the next call, so a loop over cases has
  // to set it again for each case.
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  // Hands out a copy, so callers can index the records without holding the lock.
  std::vector<Recorded> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Source and type are fixed, which leaves payload, target and correlation as the only inputs
  // that can change the recorded body.
  Result<PublishDriverMessageResponse> PublishWith(const MessagePayload& payload,
                                                   std::string_view target = "",
                                                   std::string_view correlation = "") {
    return Publish(client_.get(), Context::Background(), "light_dimmer", target, "dimming.changed",
                   payload, correlation);
  }
  // Polls with a zero cursor, wait and limit; PollQueryOrderEscapingAndClamps shows that this goes
  // out as limit=200 without wait_ms.
  Result<PollDriverMessagesResponse> PollWith(std::string_view driver = "light_dimmer") {
    return Poll(client_.get(), Context::Background(), driver, 0, 0s, 0);
  }

  testkit::HttpListener http_;
  std::shared_ptr<DriverMessageClient> client_;
  std::mutex mu_;
  std::vector<Recorded> requests_;
  // With these defaults a test that never calls Reply still gets a successful, empty poll or
  // publish.
  int status_ = 200;
  std::string reply_ = R"({"driver_id":"light_dimmer","messages":[]})";
};

TEST(NewDriverMessageClient, TrimsAndDropsEveryTrailingSlash) {
  // The outer spaces have to go before the slashes, since the text ends in a space; then all three
  // slashes are dropped, not just one.
  auto c = NewDriverMessageClient("  http://core:8090/base/// ");
  EXPECT_EQ(c->BaseURL, "http://core:8090/base");
  ASSERT_TRUE(c->HTTPClient);
  EXPECT_EQ(c->HTTPClient->OverallLimit(), std::chrono::milliseconds(10000));

  // Nothing is left of this address after trimming. The constructor still returns a client, and
  // the error appears only at the first call.
  auto slashes = NewDriverMessageClient("///");
  EXPECT_EQ(slashes->BaseURL, "");
  auto r = Poll(slashes.get(), Context::Background(), "d", 0, 0s, 0);
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, "BaseURL is empty"));
}

TEST(NewDriverMessageClientFromEnv, FallsBackThroughBothVariables) {
  // A value of only spaces counts as unset, so the second variable is used, trimmed of its spaces
  // and trailing slash.
  setenv("CORE_HTTP_ADDR", "   ", 1);
  setenv("CONTROLLER_CORE_HTTP_ADDR", " http://second:1/ ", 1);
  EXPECT_EQ(NewDriverMessageClientFromEnv()->BaseURL, "http://second:1");
  // Both variables are set now, and the first one wins.
  setenv("CORE_HTTP_ADDR", "http://first:2", 1);
  EXPECT_EQ(NewDriverMessageClientFromEnv()->BaseURL, "http://first:2");
  // The environment belongs to the whole process, so clearing both variables uncovers the built-in
  // default here and also keeps these values from reaching tests that run later.
  unsetenv("CORE_HTTP_ADDR");
  unsetenv("CONTROLLER_CORE_HTTP_ADDR");
  EXPECT_EQ(NewDriverMessageClientFromEnv()->BaseURL, "http://127.0.0.1:8090");
}

// The order held here is client pointer, BaseURL, required ids, then payload. Each call is wrong
// in the step under test and often in later ones too, so its message shows which check ran first.
TEST_F(Bus, RefusalsBeforeAnyRequestInStepOrder) {
  // The address is blank only after trimming. The null HTTPClient does not matter, because the
  // refusal comes before any request.
  DriverMessageClient blank{" \t", nullptr};
  const std::string notJson = "word";
  // A generic lambda, since Publish and Poll return different result types. An unexpected success
  // becomes the text "success" and fails the comparison.
  auto msg = [](auto r) -> std::string { return r ? "success" : r.error().message(); };
  EXPECT_EQ(msg(Publish(nullptr, Context::Background(), "a", "", "t", {}, "")),
            "driver message client is nil");
  EXPECT_EQ(msg(Poll(nullptr, Context::Background(), "a", 0, 0s, 0)),
            "driver message client is nil");
  EXPECT_EQ(msg(Publish(&blank, Context::Background(), "", "", "", notJson, "")),
            "BaseURL is empty");
  EXPECT_EQ(msg(Poll(&blank, Context::Background(), "", 0, 0s, 0)), "BaseURL is empty");
  // The ids are checked before the payload is looked at.
  EXPECT_EQ(msg(Publish(client_.get(), Context::Background(), "  ", "", "t", notJson, "")),
            "sourceDriverID and msgType are required");
  EXPECT_EQ(msg(Publish(client_.get(), Context::Background(), "a", "", "\n", notJson, "")),
            "sourceDriverID and msgType are required");
  EXPECT_EQ(msg(PollWith(" ")), "driverID is required");
  // A payload that is not JSON is the writer's error, and nothing is sent.
  auto bad = PublishWith(notJson);
  EXPECT_THAT(bad, ErrorIs(ErrorCode::Unknown, HasSubstr("json")));
  // Covers every call above, not only the last one: none of them reached the listener.
  EXPECT_TRUE(Requests().empty());
}

// Bodies are compared as exact text, so member order counts: source, target, type, payload,
// correlation. Target and correlation are trimmed and left out when nothing remains, as with "  "
// and " ". An absent or empty payload is sent as {}.
TEST_F(Bus, PublishBodyMemberOrderAndOmissions) {
  struct Case {
    MessagePayload payload;
    std::string target, correlation, body;
  };
  const std::string head = R"({"source_driver_id":"light_dimmer",)";
  // JSON text is compacted, so { "x" : [1, 2] } goes out as {"x":[1,2]} with its members in their
  // given order. The json::Value object given as b, a is written as a, b, with <, & and > escaped.
  const Case cases[] = {
      {{}, "", "", head + R"("type":"dimming.changed","payload_json":{}})"},
      {std::string(), "", "", head + R"("type":"dimming.changed","payload_json":{}})"},
      {Bytes{}, "", "", head + R"("type":"dimming.changed","payload_json":{}})"},
      {std::string(" { \"x\" : [1, 2] } "), "  ", " ",
       head + R"("type":"dimming.changed","payload_json":{"x":[1,2]}})"},
      {json::RawJSON{R"({"device_id":"D","endpoint_key":"brightness","value":40})"}, " other ",
       " c-1 ",
       head + R"("target_driver_id":"other","type":"dimming.changed",)" +
           R"("payload_json":{"device_id":"D","endpoint_key":"brightness","value":40},)" +
           R"("correlation_id":"c-1"})"},
      {json::Value(json::Object{{"b", 1}, {"a", "<&>"}}), "", "",
       head + R"("type":"dimming.changed","payload_json":{"a":"\u003c\u0026\u003e","b":1}})"},
      {json::Value(12.5), "", "", head + R"("type":"dimming.changed","payload_json":12.5})"},
      {Bytes{'[', '1', ' ', ']'}, "", "", head + R"("type":"dimming.changed","payload_json":[1]})"},
  };
  // A fatal assertion, because the checks below pair request i with case i and one failed publish
  // would shift the rest.
  for (const Case& c : cases) {
    ASSERT_THAT(PublishWith(c.payload, c.target, c.correlation), IsOk());
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].target, "/v1/driver-messages");
    EXPECT_EQ(reqs[i].contentType, "application/json");
    EXPECT_EQ(reqs[i].body, cases[i].body) << "case " << i;
  }
}

// after_id passes through unchanged, even -1. A limit of zero or less becomes 200 and one above
// 500 becomes 500. wait_ms is present only for a positive wait, is capped at 30000 and is cut down
// to whole milliseconds: 1900us gives 1, while 500us gives 0 and is still sent.
TEST_F(Bus, PollQueryOrderEscapingAndClamps) {
  struct Case {
    std::string driver;
    std::int64_t after;
    // Nanoseconds let the cases state waits below one millisecond, where the rounding shows.
    std::chrono::nanoseconds wait;
    int limit;
    std::string query;
  };
  const Case cases[] = {
      {" light_dimmer ", 0, 10s, 200, "driver_id=light_dimmer&after_id=0&limit=200&wait_ms=10000"},
      {"d", 9, 0s, 0, "driver_id=d&after_id=9&limit=200"},
      {"d", -1, -1s, -5, "driver_id=d&after_id=-1&limit=200"},
      {"d", 1, 45s, 500, "driver_id=d&after_id=1&limit=500&wait_ms=30000"},
      {"d", 1, 1900us, 501, "driver_id=d&after_id=1&limit=500&wait_ms=1"},
      {"d", 1, 500us, 7, "driver_id=d&after_id=1&limit=7&wait_ms=0"},
      {"a b&c=d/é", 1, 0s, 1, "driver_id=a+b%26c%3Dd%2F%C3%A9&after_id=1&limit=1"},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(Poll(client_.get(), Context::Background(), c.driver, c.after, c.wait, c.limit),
                IsOk());
  }
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, "GET");
    // Comparing the whole target fixes the parameter order and the escaping: a space becomes +,
    // and é becomes its two UTF-8 bytes, %C3%A9.
    EXPECT_EQ(reqs[i].target, "/v1/driver-messages?" + cases[i].query);
    EXPECT_EQ(reqs[i].body, "");
  }
}

TEST_F(Bus, ReplyFailures) {
  struct Case {
    int status;
    std::string body, wantPrefix;
  };
  // A 204 with no body is still decoded and fails as JSON, as do a string or fractional id, text
  // after the document and a cut-off list. For error statuses the body is trimmed into the
  // message, so a body of "\n" leaves the message ending in a colon and a space.
  const Case cases[] = {
      {204, "", "json"},
      {200, "{\"messages\":[{\"id\":\"7\"}]}", "json"},
      {200, "{\"messages\":[{\"id\":7.5}]}", "json"},
      {200, "{\"messages\":{}}", "json"},
      {200, "{\"messages\":[]} {}", "json"},
      {200, "{\"messages\":[", "json"},
      {500, "\n", "poll driver messages failed: 500 Internal Server Error: "},
      {503, "  bus is down \n",
       "poll driver messages failed: 503 Service Unavailable: bus is down"},
  };
  for (const Case& c : cases) {
    Reply(c.status, c.body);
    auto r = PollWith();
    // Status errors are spelled out in full in the table and matched without StartsWith; for
    // decoding errors only the leading "json" is fixed.
    if (c.status >= 300) {
      EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, c.wantPrefix)) << c.body;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, StartsWith(c.wantPrefix))) << c.body;
    }
  }
  Reply(409, "duplicate");
  auto p = PublishWith({});
  EXPECT_THAT(
      p, ErrorIs(ErrorCode::Unknown, "publish driver message failed: 409 Conflict: duplicate"));
}

// Bypasses the fixture's listener and dials a port where nothing is expected to answer. The
// expected text names host and port, which the refusals made before a request do not.
TEST_F(Bus, NoReplyIsTheHttpClientsError) {
  DriverMessageClient closed{"http://127.0.0.1:1", nullptr};
  auto r = Poll(&closed, Context::Background(), "d", 0, 0s, 0);
  EXPECT_THAT(r, ErrorIs(ErrorCode::Unknown, HasSubstr("127.0.0.1:1")));
}

TEST_F(Bus, PollReplyDecoding) {
  // The second message spells its member names in other cases and must still fill the same fields.
  // The later ones have a null payload and none at all.
  Reply(200, R"({"driver_id":"light_dimmer","extra":{"x":1},"messages":[
      {"id":7,"source_driver_id":"scene","target_driver_id":"light_dimmer","type":"dimming.set",
       "payload_json": { "value" : 55 ,"s":"<"} ,"correlation_id":"c","ts_unix_ms":1700000000000},
      {"ID":3,"Source_Driver_Id":"x","payload_json":"{\"value\":1}"},
      {"id":9,"payload_json":null},
      {"id":-2}
  ]})");
  auto r = PollWith();
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->DriverID, "light_dimmer");
  ASSERT_EQ(r->Messages.size(), 4u);
  const DriverMessage& m = r->Messages[0];
  EXPECT_EQ(m.ID, 7);
  EXPECT_EQ(m.SourceDriver, "scene");
  EXPECT_EQ(m.TargetDriver, "light_dimmer");
  EXPECT_EQ(m.Type, "dimming.set");
  // The payload is the value's source text, inner spaces kept and the space around it dropped. A
  // string payload therefore keeps its quotes and backslashes, null stays "null", and only a
  // missing member gives an empty payload.
  EXPECT_EQ(m.Payload, R"({ "value" : 55 ,"s":"<"})");
  EXPECT_EQ(m.Correlation, "c");
  EXPECT_EQ(m.TSUnixMs, 1700000000000);
  EXPECT_EQ(r->Messages[1].ID, 3);
  EXPECT_EQ(r->Messages[1].SourceDriver, "x");
  EXPECT_EQ(r->Messages[1].Payload, R"("{\"value\":1}")");
  EXPECT_EQ(r->Messages[2].Payload, "null");
  EXPECT_EQ(r->Messages[3].ID, -2);
  EXPECT_EQ(r->Messages[3].Payload, "");

  // A null list, a missing list and a null document all read as success with no messages.
  for (const char* empty : {R"({"messages":null})", R"({})", "null"}) {
    Reply(200, empty);
    auto e = PollWith();
    ASSERT_THAT(e, IsOk()) << empty;
    EXPECT_TRUE(e->Messages.empty());
  }
}

// The decoding that Poll applies to a 2xx body is DecodePollReply, unchanged:
// the same reply or the same error for the same bytes.
TEST_F(Bus, PollDecodesItsBodyWithDecodePollReply) {
  const char* bodies[] = {
      R"({"driver_id":"d","messages":[{"id":4,"type":"dimming.set","payload_json":{"value":1}}]})",
      R"({"MESSAGES":[{"Type":"t","payload_json":[ 1 ]}],"messages":[{"id":5}]})",
      "null",
      "",
      "[1]",
      R"({"messages":[{"id":1e3}]})",
      R"({"messages":[]} x)",
  };
  for (const char* body : bodies) {
    Reply(200, body);
    auto polled = PollWith();
    auto decoded = DecodePollReply(body);
    // Fatal, because the lines below read either the error or the value of both results.
    ASSERT_EQ(polled.has_value(), decoded.has_value()) << body;
    if (!decoded) {
      EXPECT_THAT(polled, ErrorIs(decoded.error().code(), decoded.error().message())) << body;
      continue;
    }
    EXPECT_EQ(polled->DriverID, decoded->DriverID) << body;
    ASSERT_EQ(polled->Messages.size(), decoded->Messages.size()) << body;
    for (std::size_t i = 0; i < decoded->Messages.size(); ++i) {
      EXPECT_EQ(polled->Messages[i].ID, decoded->Messages[i].ID) << body;
      EXPECT_EQ(polled->Messages[i].Type, decoded->Messages[i].Type) << body;
      EXPECT_EQ(polled->Messages[i].Payload, decoded->Messages[i].Payload) << body;
    }
  }
}

// Every field of every message, and the driver id, are equal.
void ExpectSameReply(const Result<PollDriverMessagesResponse>& got,
                     const Result<PollDriverMessagesResponse>& want, const std::string& what) {
  // A fatal assertion in a helper returns from the helper only, so the calling loop goes on to its
  // next body.
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!want) {
    EXPECT_THAT(got, ErrorIs(want.error().code(), want.error().message())) << what;
    return;
  }
  EXPECT_EQ(got->DriverID, want->DriverID) << what;
  ASSERT_EQ(got->Messages.size(), want->Messages.size()) << what;
  for (std::size_t i = 0; i < want->Messages.size(); ++i) {
    const DriverMessage& g = got->Messages[i];
    const DriverMessage& w = want->Messages[i];
    EXPECT_EQ(g.ID, w.ID) << what << " #" << i;
    EXPECT_EQ(g.SourceDriver, w.SourceDriver) << what << " #" << i;
    EXPECT_EQ(g.TargetDriver, w.TargetDriver) << what << " #" << i;
    EXPECT_EQ(g.Type, w.Type) << what << " #" << i;
    EXPECT_EQ(g.Payload, w.Payload) << what << " #" << i;
    EXPECT_EQ(g.Correlation, w.Correlation) << what << " #" << i;
    EXPECT_EQ(g.TSUnixMs, w.TSUnixMs) << what << " #" << i;
  }
}

// A payload of `size` bytes that reads as one JSON object, escapes and
// non-ASCII text in it.
std::string BigPayload(std::size_t size) {
  std::string p = R"({ "value" : 42, "blob" : ")";
  const std::string piece = "x\\\"\\u00e9\xc3\xa9\\n ";
  while (p.size() + piece.size() + 3 < size) p += piece;
  // The loop leaves room for these three closing bytes, so for the sizes used here the result ends
  // 1 to 14 bytes below size; 1 << 20 gives 1048573. Compare lengths with the returned string, not
  // with the argument.
  return p + "\" }";
}

// The reply's members that are not kept, and the payloads, are not built
// when a reply is read; what the reply gives is what reading its whole tree
// gives: the same messages, byte for byte, or the same error. Poll (which
// owns the body) and DecodePollReply are both held to it.
TEST_F(Bus, RepliesReadAsTheirWholeTreeReads) {
  const std::string big = BigPayload(1 << 20);
  const std::string huge = "\"" + std::string(3 << 20, 'h') + "\"";
  // The bytes c5 bf are the UTF-8 form of U+017F, a long s that case folding maps to s. The
  // literal is split after them because a hex escape would otherwise take in the "a" of "ages" as
  // another digit.
  const std::string bodies[] = {
      // The payload of most of the body, alone or among others, repeated.
      R"({"messages":[{"id":1,"payload_json":)" + big + "}]}",
      R"({"driver_id":"d","messages":[{"id":1,"type":"a"},{"id":2,"payload_json":)" + big +
          R"(,"type":"b"},{"id":3,"payload_json":[1]}]})",
      R"({"messages":[{"id":1,"payload_json":)" + big + R"(,"payload_json":7}]})",
      R"({"messages":[{"id":1,"payload_json":7,"Payload_JSON":)" + big + "}]}",
      R"({"messages":[{"id":1,"payload_json":)" + big + R"(}],"messages":[{"id":2}]})",
      R"({"messages":[{"id":1,"payload_json":)" + big + R"(},{"id":"2"}]})",
      R"({"messages":[{"id":1,"payload_json":)" + huge + "}]}",
      R"({"junk":)" + huge + R"(,"messages":[{"id":1,"payload_json":{}}]})",
      // Member names matched as the records match them, the rest ignored.
      "{\"me\xc5\xbf\xc5\xbf"
      "ages\":[{\"ID\":4,\"\xc5\xbf"
      "ource_driver_id\":\"s\"}]}",
      R"({"MESSAGES":[{"id":1}],"messages":null,"Driver_ID":"x","extra":[{"id":9}]})",
      R"({"messages":[{"id":1,"extra":{"id":2,"type":"t"},"type":"u","payload_json":null}]})",
      R"({"messages":[{"payload_json":[[[{"a":"\ud800"}]]],"correlation_id":"\u00e9"}]})",
      R"({"messages":[{"payload_json":1e999,"ts_unix_ms":-9223372036854775808}]})",
      R"({"messages":[ 5 ]})",
      R"({"messages":[{"id":1},[2]]})",
      // Errors: the grammar first, wherever it breaks, then the first wrong
      // type in the text's order.
      R"({"messages":[{"id":"7"},{"type":3}]})",
      R"({"messages":[{"id":1},{"id":2.5}],"driver_id":5})",
      R"({"driver_id":5,"messages":[{"id":"x"}]})",
      R"({"messages":[{"id":"7"}],"junk":[1,]})",
      R"({"messages":{"id":1}})",
      R"({"messages":"not a list of messages"})",
      R"({"messages":[{"id":1,"payload_json":)" + big + R"(,"type":{}}]})",
      R"({"messages":[{"id":99999999999999999999}]})",
      "[1]",
      "null",
      "",
      "{\"messages\":[{\"payload_json\":" + std::string(10001, '[') + std::string(10001, ']') +
          "}]}",
  };
  for (const std::string& body : bodies) {
    // Bodies run to megabytes, so only the first 60 bytes label a failure.
    const std::string what = body.substr(0, 60);
    const auto want = testkit::WholeTreePollReply(body);
    ExpectSameReply(DecodePollReply(body), want, "decoded: " + what);
    Reply(200, body);
    ExpectSameReply(PollWith(), want, "polled: " + what);
  }
}

// Large replies through the client: many messages, and one payload of most
// of the body among others.
TEST_F(Bus, LargeRepliesArriveWhole) {
  std::string body = R"({"driver_id":"light_dimmer","messages":[)";
  PollDriverMessagesResponse want{"light_dimmer", {}};
  // The different divisors mix empty and filled fields across messages. Message 0 has an empty
  // target, a null payload and correlation "c0"; message 1 has a target, an object payload and no
  // correlation.
  for (int i = 0; i < 20000; ++i) {
    DriverMessage m{
        i,
        "src" + std::to_string(i % 7),
        i % 3 == 0 ? "" : "light_dimmer",
        i % 2 == 0 ? "dimming.set" : "other.kind",
        i % 5 == 0 ? "null" : R"({"value": )" + std::to_string(i) + R"( ,"s":"\u00e9"})",
        i % 4 == 0 ? "c" + std::to_string(i) : "",
        1700000000000 + i};
    if (i > 0) body += ",\n";
    body += R"({"id":)" + std::to_string(m.ID) + R"(,"source_driver_id":")" + m.SourceDriver +
            R"(","target_driver_id":")" + m.TargetDriver + R"(","type":")" + m.Type +
            R"(","payload_json":)" + m.Payload + R"(,"correlation_id":")" + m.Correlation +
            R"(","ts_unix_ms":)" + std::to_string(m.TSUnixMs) + "}";
    // The move comes last because the body text above is still built from m.
    want.Messages.push_back(std::move(m));
  }
  body += "]}";
  Reply(200, body);
  ExpectSameReply(PollWith(), want, "20000 messages");

  const std::string big = BigPayload(16 << 20);
  Reply(200, R"({"messages":[{"id":1,"payload_json":{}},{"id":2,"payload_json":)" + big +
                 R"(,"type":"dimming.set"},{"id":3,"type":"t"}]})");
  auto r = PollWith();
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->Messages.size(), 3u);
  EXPECT_EQ(r->Messages[0].Payload, "{}");
  EXPECT_EQ(r->Messages[1].Payload.size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of about 16 MiB.
  EXPECT_TRUE(r->Messages[1].Payload == big);
  EXPECT_EQ(r->Messages[1].Type, "dimming.set");
  EXPECT_EQ(r->Messages[2].Type, "t");
  // The message after the large one has no payload, so nothing may carry over from its neighbour.
  EXPECT_EQ(r->Messages[2].Payload, "");
}

TEST_F(Bus, PublishReplyDecoding) {
  // A 201 counts as success just as 200 does.
  Reply(201, R"({"delivered_to":["a","b"],"messages":[{"id":12,"type":"dimming.changed"}]})");
  auto r = PublishWith({});
  ASSERT_THAT(r, IsOk());
  EXPECT_THAT(r->DeliveredTo, ElementsAre("a", "b"));
  ASSERT_EQ(r->Messages.size(), 1u);
  EXPECT_EQ(r->Messages[0].ID, 12);
}

}  // namespace
}  // namespace driversdk

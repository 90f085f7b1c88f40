// Device records and the gRPC side of a running dev_core: the desired
// brightness a user sets is what a driver's lookup finds in meta_json ->
// controls -> brightness; telemetry makes a device known and shows as its
// reported value; every CoreService RPC is accepted and journalled.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "core/v1/core.grpc.pb.h"
#include "driversdk/text.hpp"
#include "support/dev_core_process.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;
namespace v1 = core::v1;

class DevicesTest : public ::testing::Test {
 protected:
  // http_ and stub_ are both made from core_, which is declared first so that its ports are known
  // here and the process outlives them. The channel is unencrypted, and creating it does not yet
  // connect; the first call does.
  DevicesTest()
      : http_(core_.Http()),
        stub_(v1::CoreService::NewStub(
            grpc::CreateChannel(core_.grpc_target(), grpc::InsecureChannelCredentials()))) {}

  // Escaping is what lets ids hold characters with a meaning in a URL: in "a b&c#d=e" a bare &
  // would begin a new parameter and a bare # would cut off the rest.
  static std::string devicePath(std::string_view id) {
    return "/v1/devices?id=" + driversdk::QueryEscape(id);
  }

  // An empty optional means that no reply came at all; a refusal such as 404 is a reply with that
  // status.
  std::optional<WireReply> getDevice(std::string_view id) { return http_->Get(devicePath(id)); }

  // value is put into the body as JSON text, not as a string, so "40" sends the number 40 and
  // "null" clears the desired value.
  JsonDoc putBrightness(std::string_view id, std::string_view value) {
    auto res = http_->Put(devicePath(id), "{\"brightness\":" + std::string(value) + "}",
                          "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return ParseJson(res ? res->body : "null");
  }

  // Sends one brightness reading for device as light_dimmer. It returns the status unchecked, so
  // that the test decides whether a refusal is a failure.
  grpc::Status telemetry(std::string_view device, double value, std::string_view source) {
    v1::PublishTelemetryRequest req;
    req.mutable_endpoint()->set_driver_id("light_dimmer");
    req.mutable_endpoint()->set_external_device_key(std::string(device));
    req.set_metric("brightness");
    req.set_value_num(value);
    (*req.mutable_tags())["quality"] = "GOOD";
    (*req.mutable_tags())["source"] = std::string(source);
    // A fixed time in the past, so a test can tell the time sent with the reading from the time it
    // arrived.
    req.set_ts_unix_ms(1'700'000'000'123);
    grpc::ClientContext ctx;
    // Without a deadline a call that gets no answer would block the test for good.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::Empty reply;
    return stub_->PublishTelemetry(&ctx, req, &reply);
  }

  // query is added as it stands, so values that need escaping must come escaped.
  JsonDoc feed(const std::string& query) {
    auto res = http_->Get("/dev/feed?" + query);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return ParseJson(res ? res->body : "null");
  }

  DevCoreProcess core_;
  std::unique_ptr<WireClient> http_;
  std::unique_ptr<v1::CoreService::Stub> stub_;
};

TEST_F(DevicesTest, AnUnknownDeviceIsNotFound) {
  auto res = getDevice("no-such-device");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // The error body is plain text that quotes the id and ends in a line break, not JSON.
  EXPECT_EQ(res->body, "unknown device \"no-such-device\"\n");
}

TEST_F(DevicesTest, TheDesiredBrightnessIsWhereTheDriverLooksForIt) {
  struct Case {
    std::string id;
    std::string sent;
    double stored;
  };
  // The ids cover what a query can garble: spaces, &, #, =, letters outside ASCII, and a plus
  // sign, which form decoding would turn into a space. The values include both ends of the range,
  // 0 and 100, and a fraction.
  const Case cases[] = {
      {"3f2a9c1e-0d4b-4e8a-9b61-2c7d5e8f1a30", "40", 40},
      {"a b&c#d=e", "0", 0},
      {"ünïcode", "100", 100},
      {"1+1=2", "7", 7},
      {"fraction", "33.25", 33.25},
  };
  for (const auto& c : cases) {
    putBrightness(c.id, c.sent);
    auto res = getDevice(c.id);
    ASSERT_TRUE(res && res->status == 200) << c.id;
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    const auto doc = ParseJson(res->body);
    EXPECT_EQ(At(doc.root, "id").text, c.id);
    // Comparing doubles with EXPECT_EQ works because each value has an exact binary form; 33.25 is
    // 33 + 1/4.
    EXPECT_EQ(Num(At(At(At(doc.root, "meta_json"), "controls"), "brightness")), c.stored) << c.id;
  }
}

TEST_F(DevicesTest, ClearingTheDesiredBrightnessLeavesControlsEmpty) {
  putBrightness("lamp", "70");
  const auto cleared = putBrightness("lamp", "null");
  // Null removes the member instead of storing a null, so a driver's lookup finds no brightness
  // rather than one without a value. The raw text is compared because looking up a member would
  // not show that difference as plainly.
  EXPECT_EQ(At(cleared.root, "meta_json").raw, R"({"controls":{}})");
  // Reads the record again, so that the stored state is checked and not just the reply to the PUT.
  const auto again = ParseJson(getDevice("lamp")->body);
  EXPECT_EQ(At(again.root, "meta_json").raw, R"({"controls":{}})");
}

TEST_F(DevicesTest, TelemetryMakesTheDeviceKnownWithItsReportedValue) {
  ASSERT_TRUE(telemetry("dev-1", 42.5, "DRIVER").ok());
  auto res = getDevice("dev-1");
  ASSERT_TRUE(res && res->status == 200);
  const auto doc = ParseJson(res->body);
  // No desired value yet: a driver that looks finds nothing to adopt.
  EXPECT_EQ(At(doc.root, "meta_json").raw, R"({"controls":{}})");
  const auto& b = At(At(doc.root, "reported"), "brightness");
  EXPECT_EQ(Num(At(b, "value_num")), 42.5);
  EXPECT_EQ(At(At(b, "tags"), "source").text, "DRIVER");
  EXPECT_EQ(At(At(b, "tags"), "quality").text, "GOOD");
  // The time kept is the one in the request, not the time of arrival.
  EXPECT_EQ(Int(At(b, "ts_unix_ms")), 1'700'000'000'123);
  EXPECT_EQ(At(b, "driver_id").text, "light_dimmer");

  // telemetry sends the same fixed time again, so the second reading replaces the first because it
  // came later, not because its time stamp is newer.
  ASSERT_TRUE(telemetry("dev-1", 10, "USER").ok());
  const auto later = ParseJson(getDevice("dev-1")->body);
  EXPECT_EQ(Num(At(At(At(later.root, "reported"), "brightness"), "value_num")), 10);
}

TEST_F(DevicesTest, TheFeedShowsTelemetryOfOneDeviceAndAnswersAHeldRead) {
  ASSERT_TRUE(telemetry("dev-1", 1, "DRIVER").ok());
  ASSERT_TRUE(telemetry("dev-2", 2, "DRIVER").ok());
  // Both devices have reported by now, so the single entry shows that the device filter works.
  const auto first = feed("kind=telemetry&device=dev-2");
  ASSERT_EQ(At(first.root, "entries").items.size(), 1u);
  const auto& e = At(first.root, "entries").items[0];
  EXPECT_EQ(At(e, "device").text, "dev-2");
  EXPECT_EQ(Num(At(e, "value_num")), 2);
  // The position to go on from: a read with this as after leaves out what the first page showed.
  const std::int64_t after = Int(At(first.root, "next_after"));

  const auto start = std::chrono::steady_clock::now();
  // There is no need to wait until this read is held. If it arrives only after the two calls
  // below, after still lets it find the new dev-2 entry, so the result is the same either way.
  auto held = std::async(std::launch::async, [&] {
    auto res = WireClient(core_.http_port())
                   .Get("/dev/feed?kind=telemetry&device=dev-2&wait_ms=25000&after=" +
                        std::to_string(after));
    return ParseJson(res ? res->body : "null");
  });
  ASSERT_TRUE(telemetry("dev-1", 3, "DRIVER").ok());  // another device: not an answer
  ASSERT_TRUE(telemetry("dev-2", 4, "USER").ok());
  const auto reply = held.get();
  // Less than the 25 s wait, so the read must have been answered by the entry and not by its time
  // running out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_EQ(At(reply.root, "entries").items.size(), 1u);
  EXPECT_EQ(Num(At(At(reply.root, "entries").items[0], "value_num")), 4);
}

TEST_F(DevicesTest, TheFeedPagesOldestFirstOrKeepsTheNewestWithTail) {
  for (int v = 1; v <= 3; ++v) ASSERT_TRUE(telemetry("dev-3", v, "DRIVER").ok());
  auto values = [](const JsonDoc& page) {
    std::vector<double> out;
    for (const auto& e : At(page.root, "entries").items) out.push_back(Num(At(e, "value_num")));
    return out;
  };
  // Three readings and a limit of 2 give 1 and 2; next_after then leads to a page with only 3.
  const auto first = feed("kind=telemetry&limit=2");
  EXPECT_EQ(values(first), (std::vector<double>{1, 2}));
  const auto rest =
      feed("kind=telemetry&after=" + std::to_string(Int(At(first.root, "next_after"))));
  EXPECT_EQ(values(rest), std::vector<double>{3});
  // With tail the limit counts from the newest end, but the page itself still runs from old to
  // new: 2, 3 and not 3, 2.
  EXPECT_EQ(values(feed("kind=telemetry&limit=2&tail=1")), (std::vector<double>{2, 3}));
  const auto caught_up = feed("kind=telemetry&limit=2&tail=1");
  // next_after of a tail page lies at the newest entry, so nothing follows it. This is how a
  // reader skips the past and follows only what is new; the kind is left out here, so entries of
  // every kind would show.
  EXPECT_EQ(values(feed("after=" + std::to_string(Int(At(caught_up.root, "next_after"))))),
            std::vector<double>{});
}

TEST_F(DevicesTest, EveryCoreServiceCallIsAcceptedAndJournalled) {
  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  // Shared by the state, event and telemetry cases below, which capture it by reference; it must
  // live until the loop has made the calls.
  v1::EndpointKey ep;
  ep.set_driver_id("light_dimmer");
  ep.set_external_device_key("dev-9");
  ep.set_external_endpoint_key("brightness");
  struct Case {
    std::string kind;
    Call call;
  };
  // kind is the name the journal files the call under. Both upserts appear as "device", so the
  // loop has to tell the second one's entry from the first one's.
  const Case cases[] = {
      {"device",
       [&](grpc::ClientContext* ctx) {
         v1::UpsertDeviceRequest req;
         req.mutable_device()->set_external_device_key("dev-9");
         req.mutable_device()->set_display_name("Hall light");
         v1::UpsertReply reply;
         auto st = stub_->UpsertDevice(ctx, req, &reply);
         // The core makes up no id of its own: the device's external key comes back as its id, and
         // an endpoint's id is that key, a slash and the endpoint's key.
         EXPECT_EQ(reply.device_id(), "dev-9");
         return st;
       }},
      {"device",
       [&](grpc::ClientContext* ctx) {
         v1::UpsertEndpointRequest req;
         req.set_driver_id("light_dimmer");
         req.set_external_device_key("dev-9");
         req.mutable_endpoint()->set_external_endpoint_key("brightness");
         v1::UpsertReply reply;
         auto st = stub_->UpsertEndpoint(ctx, req, &reply);
         EXPECT_EQ(reply.endpoint_id(), "dev-9/brightness");
         return st;
       }},
      {"state",
       [&](grpc::ClientContext* ctx) {
         v1::PublishStateRequest req;
         *req.mutable_endpoint() = ep;
         req.set_state_json(R"({"brightness":40})");
         v1::Empty reply;
         return stub_->PublishState(ctx, req, &reply);
       }},
      {"event",
       [&](grpc::ClientContext* ctx) {
         v1::PublishEventRequest req;
         *req.mutable_endpoint() = ep;
         req.set_event_type_id("BRIGHTNESS_CHANGED");
         req.set_payload_json(R"({"brightness":40,"source":"USER"})");
         v1::Empty reply;
         return stub_->PublishEvent(ctx, req, &reply);
       }},
      {"telemetry",
       [&](grpc::ClientContext* ctx) {
         v1::PublishTelemetryRequest req;
         *req.mutable_endpoint() = ep;
         req.set_metric("brightness");
         req.set_value_num(40);
         v1::Empty reply;
         return stub_->PublishTelemetry(ctx, req, &reply);
       }},
      {"log",
       [&](grpc::ClientContext* ctx) {
         v1::LogRequest req;
         req.set_source("light_dimmer");
         req.set_level("INFO");
         req.set_message("hello");
         v1::Empty reply;
         return stub_->Log(ctx, req, &reply);
       }},
  };
  for (const auto& c : cases) {
    // Notes the journal's end before the call. Without it the entry of the first "device" case
    // would also satisfy the second.
    const std::int64_t before = Int(At(feed("tail=1&limit=1").root, "next_after"));
    // A ClientContext serves one call only, so each case gets a new one.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    const auto st = c.call(&ctx);
    EXPECT_TRUE(st.ok()) << c.kind << ": " << st.error_message();
    const auto after = feed("kind=" + c.kind + "&after=" + std::to_string(before));
    EXPECT_FALSE(At(after.root, "entries").items.empty()) << c.kind;
  }
  // The name set by the first call must survive the later ones, which do not carry it. The
  // endpoint is listed once although four of the calls name it.
  const auto record = ParseJson(getDevice("dev-9")->body);
  EXPECT_EQ(At(record.root, "display_name").text, "Hall light");
  EXPECT_EQ(At(record.root, "endpoints").raw, R"(["brightness"])");
}

TEST_F(DevicesTest, CallsThatNameNoDeviceAreRefused) {
  // The first request has a metric but no device key, the second a device key but no metric, and
  // the third is an upsert with nothing filled in.
  const std::function<grpc::Status(grpc::ClientContext*)> calls[] = {
      [&](grpc::ClientContext* ctx) {
        v1::PublishTelemetryRequest req;
        req.set_metric("brightness");
        v1::Empty reply;
        return stub_->PublishTelemetry(ctx, req, &reply);
      },
      [&](grpc::ClientContext* ctx) {
        v1::PublishTelemetryRequest req;
        req.mutable_endpoint()->set_external_device_key("dev-1");
        v1::Empty reply;
        return stub_->PublishTelemetry(ctx, req, &reply);
      },
      [&](grpc::ClientContext* ctx) {
        v1::UpsertDeviceRequest req;
        v1::UpsertReply reply;
        return stub_->UpsertDevice(ctx, req, &reply);
      },
  };
  for (const auto& call : calls) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    EXPECT_EQ(call(&ctx).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  // A refused call must leave nothing behind: the second request named dev-1, yet no record was
  // made for it.
  EXPECT_EQ(getDevice("dev-1")->status, 404);
}

}  // namespace
}  // namespace testkit

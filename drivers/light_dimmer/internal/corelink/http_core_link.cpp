#include "corelink/http_core_link.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "driver/deadlines.hpp"
#include "driversdk/context.hpp"
#include "driversdk/http_client.hpp"
#include "driversdk/json.hpp"
#include "driversdk/json_stream.hpp"
#include "driversdk/text.hpp"

namespace corelink {

using driversdk::Context;
using driversdk::Result;

namespace {

using driver::kAnnouncementDeadline;
using driver::kLookupDeadline;
using driver::kPollDeadline;

// What a poll asks of the bus: to hold it up to 10 s, for at most 200
// messages.
constexpr std::chrono::seconds kPollWait{10};
constexpr int kPollLimit = 200;

// What a thread's lookups work in, kept from one lookup to the next: the
// request (its URL rebuilt each time), the reply, and what tells the client
// that the reply's record is complete.
struct LookupScratch {
  LookupScratch() = default;
  LookupScratch(const LookupScratch&) = delete;  // `enough` refers to this one
  LookupScratch& operator=(const LookupScratch&) = delete;

  driversdk::HttpRequest request;
  driversdk::HttpResponse reply;
  driversdk::json::FirstValueScanner scanner;  // of the reply being read
  // The record is one JSON value: the reading ends as soon as that value is
  // complete, whatever the reply says is still to come. Of a reply with
  // another status only the status counts: none of its body is waited for.
  // (Made once: the scratch stays where it is.)
  driversdk::HttpClient::BodyProgress enough = [this](const driversdk::HttpResponse& soFar) {
    if (soFar.statusCode < 200 || soFar.statusCode > 299) return true;
    return scanner.Complete(soFar.body);
  };
};

LookupScratch& ThisThreadsLookup() {
  // On the heap: every thread has room for its thread-local objects, only
  // the ones that look up fill this one.
  thread_local std::unique_ptr<LookupScratch> scratch;
  if (!scratch) scratch = std::make_unique<LookupScratch>();
  return *scratch;
}

std::string BaseURLOf(const BaseURLResolver& resolve) {
  std::string url;
  resolve(url);
  return url;
}

}  // namespace

HttpCoreLink::HttpCoreLink(std::function<std::string()> baseURL)
    : HttpCoreLink(
          BaseURLResolver([baseURL = std::move(baseURL)](std::string& url) { url = baseURL(); })) {}

HttpCoreLink::HttpCoreLink(BaseURLResolver baseURL)
    : baseURL_(std::move(baseURL)), bus_(driversdk::NewDriverMessageClient(BaseURLOf(baseURL_))) {
  // The constructor's HTTP client ends every request after 10 s, the very
  // wait a poll asks the bus to hold it for, so an idle poll would end as a
  // failure. Every request here carries its own deadline instead.
  bus_->HTTPClient = std::make_shared<const driversdk::HttpClient>(std::nullopt);
}

Result<void> HttpCoreLink::LookUpDevice(std::string_view deviceID, std::string& record) {
  // One deadline bounds the whole exchange, reading the reply included.
  const Context ctx = Context::WithTimeout(Context::Background(), kLookupDeadline);
  LookupScratch& scratch = ThisThreadsLookup();
  std::string& url = scratch.request.url;
  baseURL_(url);
  url.append("/v1/devices?id=");
  driversdk::AppendQueryEscaped(url, deviceID);
  driversdk::HttpResponse& reply = scratch.reply;
  scratch.scanner = {};
  auto done = driversdk::HttpClient::Shared().Do(ctx, scratch.request, reply, scratch.enough);
  if (!done) return driversdk::Fail(done.error());
  if (reply.statusCode < 200 || reply.statusCode > 299) {
    return driversdk::Fail("core http get device: status " + reply.status);
  }
  // A body cut off by the deadline or the connection fails with the read
  // error, not with what the truncated JSON would say.
  if (reply.bodyError && !scratch.scanner.Complete(reply.body)) {
    return driversdk::Fail(*reply.bodyError);
  }
  // The reply's buffer becomes the record, the record's the next reply's.
  record.swap(reply.body);
  return {};
}

Result<std::vector<driversdk::DriverMessage>> HttpCoreLink::PollBus(std::int64_t afterID) {
  const Context ctx = Context::WithTimeout(Context::Background(), kPollDeadline);
  auto reply =
      driversdk::Poll(bus_.get(), ctx, driver::kBusDriverID, afterID, kPollWait, kPollLimit);
  if (!reply) return driversdk::Fail(std::move(reply.error()));
  return std::move(reply->Messages);
}

Result<void> HttpCoreLink::Announce(std::string_view type, std::string payload) {
  // The announcement has its own deadline, released as soon as Publish
  // returns.
  const Context ctx = Context::WithTimeout(Context::Background(), kAnnouncementDeadline);
  auto sent = driversdk::Publish(bus_.get(), ctx, driver::kBusDriverID, "", type,
                                 driversdk::json::RawJSON{std::move(payload)}, "");
  if (!sent) return driversdk::Fail(sent.error());
  return {};
}

}  // namespace corelink

/*
 * Turns method calls into HTTP requests to dev_core and its JSON replies into plain structs. Calls
 * pass through expectOk, which makes any status but 200 an error, and then through Request, which
 * does the transfer; a caller that wants to judge the status itself uses Request directly. Replies
 * are parsed into a node tree and read with Member, whose null result marks an absent field. What
 * a missing field means differs by call: HeldPolls fails, while the list readers skip the item.
 */
#include "core_admin.hpp"

#include "driversdk/context.hpp"
#include "driversdk/text.hpp"

namespace coreadmin {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;

// A linear scan that returns the first match if a name occurs twice. The pointer leads into
// `object`, so it is valid only as long as that tree lives.
const json::Node* Member(const json::Node& object, std::string_view name) {
  for (const auto& [key, node] : object.members) {
    if (key == name) return &node;
  }
  return nullptr;
}

CoreAdmin::CoreAdmin(std::string httpBase) : base_(std::move(httpBase)) {}

Result<Reply> CoreAdmin::Request(std::string_view method, std::string_view path,
                                 std::string_view body, std::chrono::milliseconds timeout) const {
  driversdk::HttpRequest req{
      .method = std::string(method), .url = base_ + std::string(path), .body = std::string(body)};
  if (method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  const auto ctx = driversdk::Context::WithTimeout(driversdk::Context::Background(), timeout);
  auto r = http_.Do(ctx, req);
  if (!r) return Fail(r.error());
  // The status line can arrive and the body still break off; such a reply is an error, not a short
  // body.
  if (r->bodyError) return Fail(*r->bodyError);
  return Reply{r->statusCode, std::move(r->body)};
}

Result<std::string> CoreAdmin::expectOk(std::string_view method, std::string_view path,
                                        std::string_view body,
                                        std::chrono::milliseconds timeout) const {
  auto r = Request(method, path, body, timeout);
  if (!r) return Fail(r.error());
  if (r->status != 200) {
    // Method, path, status and body all go into the message, for example "GET /dev/bus: status
    // 503: ...".
    return Fail(std::string(method) + " " + std::string(path) + ": status " +
                std::to_string(r->status) + ": " + r->body);
  }
  return std::move(r->body);
}

Result<void> CoreAdmin::SetDesired(std::string_view device, std::string_view brightness) const {
  // The id is escaped because it goes into the query string. The brightness is pasted in as it
  // stands, so "42" gives {"brightness":42}; it must already be valid JSON.
  auto r = expectOk("PUT", "/v1/devices?id=" + driversdk::QueryEscape(device),
                    "{\"brightness\":" + std::string(brightness) + "}");
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CoreAdmin::PostMessage(std::string_view message) const {
  auto r = expectOk("POST", "/v1/driver-messages", message);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CoreAdmin::SetHttpFault(std::string_view mode, std::chrono::milliseconds slow) const {
  // The mode is put between quotes without escaping, so it must be a plain word.
  auto r = expectOk(
      "PUT", "/dev/faults",
      "{\"http\":\"" + std::string(mode) + "\",\"slow_ms\":" + std::to_string(slow.count()) + "}");
  if (!r) return Fail(r.error());
  return {};
}

Result<long> CoreAdmin::HeldPolls() const {
  auto body = expectOk("GET", "/dev/bus");
  if (!body) return Fail(body.error());
  auto root = json::Parse(*body);
  if (!root) return Fail(root.error());
  const json::Node* held = Member(*root, "held_polls");
  // An absent count is an error rather than 0, which a caller could mistake for "no poll is
  // waiting".
  if (held == nullptr) return Fail("bus reply without held_polls");
  auto n = json::ToInt64(*held);
  if (!n) return Fail(n.error());
  return static_cast<long>(*n);
}

Result<std::vector<CoreAdmin::Reported>> CoreAdmin::ReportedBrightness() const {
  auto body = expectOk("GET", "/dev/devices");
  if (!body) return Fail(body.error());
  auto root = json::Parse(*body);
  if (!root) return Fail(root.error());
  std::vector<Reported> out;
  // A reply without a "devices" list gives an empty result, not an error.
  if (const json::Node* list = Member(*root, "devices")) {
    for (const json::Node& d : list->items) {
      const json::Node* id = Member(d, "id");
      const json::Node* reported = Member(d, "reported");
      // Each lookup runs only if the one before found something, so a device that has not reported
      // a brightness ends with a null `v` and is left out. A value that is there but is no number
      // is listed as -1.
      const json::Node* b = reported ? Member(*reported, "brightness") : nullptr;
      const json::Node* v = b ? Member(*b, "value_num") : nullptr;
      if (id && v) out.push_back({id->text, json::ToDouble(*v).value_or(-1)});
    }
  }
  return out;
}

// Builds the query from `q`, fetches one page and copies its entries out of the parsed tree. To
// read on, pass the returned nextAfter as the next query's `after`.
Result<FeedPage> CoreAdmin::Feed(const FeedQuery& q) const {
  std::string path = "/dev/feed?";
  if (q.brightnessOnly) {
    path += "kind=telemetry&metric=brightness&device=" + driversdk::QueryEscape(q.device) + "&";
  }
  if (q.tail) path += "tail=1&";
  // A negative wait is sent as 0.
  path += "limit=" + std::to_string(q.limit) +
          "&wait_ms=" + std::to_string(std::max<long>(0, q.wait.count())) +
          "&after=" + std::to_string(q.after);
  // The server may hold the reply for the full wait, so that comes on top of the normal timeout: a
  // wait of 5000 ms allows 20000 ms.
  auto body = expectOk("GET", path, {}, q.wait + kTimeout);
  if (!body) return Fail(body.error());
  auto root = json::Parse(*body);
  if (!root) return Fail(root.error());
  const json::Node* next = Member(*root, "next_after");
  const json::Node* entries = Member(*root, "entries");
  if (next == nullptr || entries == nullptr) return Fail("feed reply without entries");
  FeedPage page;
  // If the position can't be read, the old one is kept, so the next read repeats entries rather
  // than skipping some.
  page.nextAfter = json::ToInt64(*next).value_or(q.after);
  for (const json::Node& e : entries->items) {
    const json::Node* seq = Member(e, "seq");
    const json::Node* value = Member(e, "value_num");
    const json::Node* received = Member(e, "received_unix_ms");
    // With brightnessOnly off, other kinds of entry can lack these fields. Skipping them does not
    // hold back nextAfter, which comes from the reply itself.
    if (seq == nullptr || value == nullptr || received == nullptr) continue;
    FeedEntry entry;
    entry.seq = json::ToInt64(*seq).value_or(0);
    entry.value = json::ToDouble(*value).value_or(-1);
    entry.receivedUnixMs = json::ToInt64(*received).value_or(0);
    if (const json::Node* d = Member(e, "device")) entry.device = d->text;
    if (const json::Node* tags = Member(e, "tags")) {
      if (const json::Node* source = Member(*tags, "source")) entry.source = source->text;
    }
    page.entries.push_back(std::move(entry));
  }
  return page;
}

}  // namespace coreadmin

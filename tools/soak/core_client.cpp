#include "core_client.hpp"

#include "driversdk/json.hpp"
#include "driversdk/text.hpp"

namespace soak {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;

namespace {

const json::Node* member(const json::Node& n, std::string_view key) {
  for (const auto& [name, value] : n.members) {
    if (name == key) return &value;
  }
  return nullptr;
}

std::string number(double v) {
  std::string out;
  (void)json::AppendNumber(out, v);
  return out;
}

}  // namespace

std::int64_t UnixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

CoreClient::CoreClient(std::uint16_t httpPort, std::string device)
    : http_("127.0.0.1", httpPort), device_(std::move(device)) {
  http_.set_read_timeout(std::chrono::seconds(40));
  http_.set_connection_timeout(std::chrono::seconds(5));
}

Result<std::string> CoreClient::send(const std::string& method, const std::string& path,
                                     const std::string& body) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  if (!body.empty()) req.set_header("Content-Type", "application/json");
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!http_.send(req, res, err)) {
    return Fail(method + " " + path + ": " + httplib::to_string(err));
  }
  if (res.status != 200) {
    return Fail(method + " " + path + ": status " + std::to_string(res.status) + ": " + res.body);
  }
  return std::move(res.body);
}

Result<void> CoreClient::SetDesired(std::optional<double> brightness) {
  const std::string body =
      "{\"brightness\":" + (brightness ? number(*brightness) : std::string("null")) + "}";
  auto r = send("PUT", "/v1/devices?id=" + driversdk::QueryEscape(device_), body);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CoreClient::SetHttpFault(std::string_view mode, std::chrono::milliseconds slow) {
  const std::string body =
      "{\"http\":\"" + std::string(mode) + "\",\"slow_ms\":" + std::to_string(slow.count()) + "}";
  auto r = send("PUT", "/dev/faults", body);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CoreClient::SendDimmingSet(std::string_view from, std::string_view to, double value) {
  const std::string body =
      "{\"source_driver_id\":\"" + std::string(from) + "\",\"target_driver_id\":\"" +
      std::string(to) + "\",\"type\":\"dimming.set\",\"payload_json\":{\"value\":" + number(value) +
      "}}";
  auto r = send("POST", "/v1/driver-messages", body);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::int64_t> CoreClient::JournalEnd() {
  auto body = send("GET", "/dev/feed?tail=1&limit=1", "");
  if (!body) return Fail(body.error());
  auto root = json::Parse(*body);
  if (!root) return Fail(root.error());
  const json::Node* next = member(*root, "next_after");
  if (next == nullptr) return Fail("feed reply without next_after");
  return json::ToInt64(*next);
}

Result<SamplePage> CoreClient::Samples(std::int64_t after, std::chrono::milliseconds wait) {
  const std::string path = "/dev/feed?kind=telemetry&metric=brightness&limit=1000&device=" +
                           driversdk::QueryEscape(device_) + "&after=" + std::to_string(after) +
                           "&wait_ms=" + std::to_string(std::max<long>(0, wait.count()));
  auto body = send("GET", path, "");
  if (!body) return Fail(body.error());
  auto root = json::Parse(*body);
  if (!root) return Fail(root.error());
  SamplePage page;
  const json::Node* next = member(*root, "next_after");
  const json::Node* entries = member(*root, "entries");
  if (next == nullptr || entries == nullptr) return Fail("feed reply without entries");
  page.nextAfter = json::ToInt64(*next).value_or(after);
  for (const json::Node& e : entries->items) {
    Sample s;
    const json::Node* seq = member(e, "seq");
    const json::Node* value = member(e, "value_num");
    const json::Node* received = member(e, "received_unix_ms");
    const json::Node* tags = member(e, "tags");
    if (seq == nullptr || value == nullptr || received == nullptr) continue;
    s.seq = json::ToInt64(*seq).value_or(0);
    s.value = json::ToDouble(*value).value_or(-1);
    s.receivedUnixMs = json::ToInt64(*received).value_or(0);
    if (tags != nullptr) {
      if (const json::Node* source = member(*tags, "source")) s.source = source->text;
    }
    page.samples.push_back(std::move(s));
  }
  return page;
}

}  // namespace soak

#include "driversdk/driver_messages.hpp"

#include <algorithm>
#include <cstdlib>

#include "driversdk/text.hpp"

namespace driversdk {

namespace {

using namespace std::chrono_literals;

constexpr auto kClientLimit = 10s;
constexpr int kDefaultPollLimit = 200;
constexpr int kMaxPollLimit = 500;
constexpr std::chrono::nanoseconds kMaxPollWait = 30s;
constexpr std::string_view kDefaultCoreHTTPAddr = "http://127.0.0.1:8090";

std::string_view Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : TrimSpace(v);
}

const HttpClient& ClientOf(const DriverMessageClient& c) {
  return c.HTTPClient ? *c.HTTPClient : HttpClient::Shared();
}

// The payload as the bytes of one JSON text; "{}" when there is none.
Result<std::string> PayloadBytes(const MessagePayload& payload) {
  struct Visitor {
    Result<std::string> operator()(std::monostate) const { return std::string(); }
    Result<std::string> operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
    Result<std::string> operator()(const json::RawJSON& r) const { return r.bytes; }
    Result<std::string> operator()(const std::string& s) const { return s; }
    Result<std::string> operator()(const json::Value& v) const { return json::Marshal(v); }
  };
  auto bytes = std::visit(Visitor{}, payload);
  if (bytes && bytes->empty()) *bytes = "{}";
  return bytes;
}

Result<std::string> PublishBody(std::string_view source, std::string_view target,
                                std::string_view type, std::string_view payload,
                                std::string_view correlation) {
  std::string body = "{\"source_driver_id\":";
  json::AppendString(body, source);
  if (!target.empty()) {
    body += ",\"target_driver_id\":";
    json::AppendString(body, target);
  }
  body += ",\"type\":";
  json::AppendString(body, type);
  body += ",\"payload_json\":";
  if (auto ok = json::AppendCompact(body, payload); !ok) return Fail(ok.error());
  if (!correlation.empty()) {
    body += ",\"correlation_id\":";
    json::AppendString(body, correlation);
  }
  body += '}';
  return body;
}

json::Field MessagesField(std::vector<DriverMessage>& target) {
  return {"messages", [&target](const json::Node& n) -> Result<void> {
            target.clear();
            if (n.kind == json::Node::Kind::Null) return {};
            if (n.kind != json::Node::Kind::Array) {
              return Fail("json: cannot decode " + std::string(n.raw.substr(0, 16)) +
                          " into list field \"messages\"");
            }
            target.reserve(n.items.size());
            for (const json::Node& item : n.items) {
              DriverMessage& m = target.emplace_back();
              const json::Field fields[] = {
                  json::Int64Field("id", m.ID),
                  json::StringField("source_driver_id", m.SourceDriver),
                  json::StringField("target_driver_id", m.TargetDriver),
                  json::StringField("type", m.Type),
                  json::RawField("payload_json", m.Payload),
                  json::StringField("correlation_id", m.Correlation),
                  json::Int64Field("ts_unix_ms", m.TSUnixMs),
              };
              if (auto ok = json::DecodeRecord(item, fields); !ok) return ok;
            }
            return {};
          }};
}

Result<void> DecodeBody(std::string_view body, std::span<const json::Field> fields) {
  auto node = json::Parse(body);
  if (!node) return Fail(node.error());
  return json::DecodeRecord(*node, fields);
}

Result<void> CheckClient(const DriverMessageClient* client) {
  if (client == nullptr) return Fail("driver message client is nil");
  if (TrimSpace(client->BaseURL).empty()) return Fail("BaseURL is empty");
  return {};
}

// Sends the request and returns the body of a 2xx reply. Any other status
// fails with "<what> failed: <status text>: <trimmed body>".
Result<std::string> Exchange(const DriverMessageClient& client, const Context& ctx,
                             const HttpRequest& req, std::string_view what) {
  auto resp = ClientOf(client).Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return Fail(std::string(what) + " failed: " + resp->status + ": " +
                std::string(TrimSpace(resp->body)));
  }
  return std::move(resp->body);
}

}  // namespace

std::shared_ptr<DriverMessageClient> NewDriverMessageClient(std::string_view baseURL) {
  std::string_view base = TrimSpace(baseURL);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto client = std::make_shared<DriverMessageClient>();
  client->BaseURL = std::string(base);
  client->HTTPClient = std::make_shared<HttpClient>(kClientLimit);
  return client;
}

std::shared_ptr<DriverMessageClient> NewDriverMessageClientFromEnv() {
  std::string_view addr = Getenv("CORE_HTTP_ADDR");
  if (addr.empty()) addr = Getenv("CONTROLLER_CORE_HTTP_ADDR");
  if (addr.empty()) addr = kDefaultCoreHTTPAddr;
  return NewDriverMessageClient(addr);
}

Result<PublishDriverMessageResponse> Publish(const DriverMessageClient* client, const Context& ctx,
                                             std::string_view sourceDriverID,
                                             std::string_view targetDriverID,
                                             std::string_view msgType,
                                             const MessagePayload& payload,
                                             std::string_view correlationID) {
  if (auto ok = CheckClient(client); !ok) return Fail(ok.error());
  const std::string_view source = TrimSpace(sourceDriverID);
  const std::string_view type = TrimSpace(msgType);
  if (source.empty() || type.empty()) return Fail("sourceDriverID and msgType are required");

  auto payloadBytes = PayloadBytes(payload);
  if (!payloadBytes) return Fail(payloadBytes.error());
  auto reqBody =
      PublishBody(source, TrimSpace(targetDriverID), type, *payloadBytes, TrimSpace(correlationID));
  if (!reqBody) return Fail(reqBody.error());

  HttpRequest req;
  req.method = "POST";
  req.url = client->BaseURL + std::string(kDriverMessagesPath);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(*reqBody);
  auto body = Exchange(*client, ctx, req, "publish driver message");
  if (!body) return Fail(body.error());
  PublishDriverMessageResponse reply;
  const json::Field fields[] = {json::StringListField("delivered_to", reply.DeliveredTo),
                                MessagesField(reply.Messages)};
  if (auto ok = DecodeBody(*body, fields); !ok) return Fail(ok.error());
  return reply;
}

Result<PollDriverMessagesResponse> Poll(const DriverMessageClient* client, const Context& ctx,
                                        std::string_view driverID, std::int64_t afterID,
                                        std::chrono::nanoseconds wait, int limit) {
  if (auto ok = CheckClient(client); !ok) return Fail(ok.error());
  const std::string_view driver = TrimSpace(driverID);
  if (driver.empty()) return Fail("driverID is required");
  if (limit <= 0) limit = kDefaultPollLimit;
  limit = std::min(limit, kMaxPollLimit);
  wait = std::clamp(wait, std::chrono::nanoseconds::zero(), kMaxPollWait);

  HttpRequest req;
  req.method = "GET";
  req.url = client->BaseURL + std::string(kDriverMessagesPath) +
            "?driver_id=" + QueryEscape(driver) + "&after_id=" + std::to_string(afterID) +
            "&limit=" + std::to_string(limit);
  if (wait > std::chrono::nanoseconds::zero()) {
    req.url += "&wait_ms=" +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
  }
  auto body = Exchange(*client, ctx, req, "poll driver messages");
  if (!body) return Fail(body.error());
  return DecodePollReply(*body);
}

Result<PollDriverMessagesResponse> DecodePollReply(std::string_view body) {
  PollDriverMessagesResponse reply;
  const json::Field fields[] = {json::StringField("driver_id", reply.DriverID),
                                MessagesField(reply.Messages)};
  if (auto ok = DecodeBody(body, fields); !ok) return Fail(ok.error());
  return reply;
}

}  // namespace driversdk

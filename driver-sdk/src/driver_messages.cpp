#include "driversdk/driver_messages.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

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

// The members of a message that DriverMessage holds.
constexpr std::string_view kMessageMembers[] = {"id",        "source_driver_id", "target_driver_id",
                                                "type",      "payload_json",     "correlation_id",
                                                "ts_unix_ms"};

// A poll reply's tree holds its members but not what is in them (a publish
// reply's goes one level further, to the texts of delivered_to): the list of
// messages is walked element by element, and each message is read from its
// own text when its turn comes, down to its members, so that only one
// message's tree is alive at a time and nothing of a payload is built or
// decoded (a payload is kept as raw text). The reply was read whole already,
// so a message's text reads as it did there.
constexpr int kPollReplyDepth = 1;
constexpr int kPublishReplyDepth = 2;
constexpr int kMessageDepth = 1;

// A payload of more than half of a body that the decoder owns is not copied
// out of it: it is noted here, and once the whole reply is decoded the body's
// own buffer becomes that payload (GiveBodyToPayload). A reply that is mostly
// one payload then costs its size once, not twice. At most one payload can
// be so large.
struct PayloadInBody {
  std::size_t bodySize = 0;
  std::optional<std::size_t> message{};  // its index in the list
  std::string_view raw{};
};

json::Field PayloadField(std::string& target, std::size_t index, PayloadInBody* inBody) {
  if (inBody == nullptr) return json::RawField("payload_json", target);
  return {"payload_json", [&target, index, inBody](const json::Node& n) -> Result<void> {
            if (inBody->message == index) inBody->message.reset();  // repeated: the last counts
            if (n.raw.size() > inBody->bodySize / 2) {
              inBody->message = index;
              inBody->raw = n.raw;
              target.clear();
              return {};
            }
            target = std::string(n.raw);
            return {};
          }};
}

json::Field MessagesField(std::vector<DriverMessage>& target, PayloadInBody* inBody = nullptr) {
  return {"messages", [&target, inBody](const json::Node& n) -> Result<void> {
            target.clear();
            if (inBody != nullptr) inBody->message.reset();
            if (n.kind == json::Node::Kind::Null) return {};
            if (n.kind != json::Node::Kind::Array) {
              return Fail("json: cannot decode " + std::string(n.raw.substr(0, 16)) +
                          " into list field \"messages\"");
            }
            auto count = json::ForEachElement(n.raw, {});
            if (!count) return Fail(count.error());
            target.reserve(*count);
            auto walked = json::ForEachElement(n.raw, [&](std::string_view item) -> Result<void> {
              auto tree = json::Parse(item, {.depth = kMessageDepth, .members = kMessageMembers});
              if (!tree) return Fail(tree.error());
              const std::size_t index = target.size();
              DriverMessage& m = target.emplace_back();
              const json::Field fields[] = {
                  json::Int64Field("id", m.ID),
                  json::StringField("source_driver_id", m.SourceDriver),
                  json::StringField("target_driver_id", m.TargetDriver),
                  json::StringField("type", m.Type),
                  PayloadField(m.Payload, index, inBody),
                  json::StringField("correlation_id", m.Correlation),
                  json::Int64Field("ts_unix_ms", m.TSUnixMs),
              };
              return json::DecodeRecord(*tree, fields);
            });
            if (!walked) return Fail(walked.error());
            return {};
          }};
}

// The body read as one JSON text, with nodes only for the members that
// `fields` name, down to `depth`.
template <std::size_t N>
Result<void> DecodeBody(std::string_view body, int depth, const json::Field (&fields)[N]) {
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = fields[i].name;
  auto node = json::Parse(body, {.depth = depth, .members = names});
  if (!node) return Fail(node.error());
  return json::DecodeRecord(*node, fields);
}

Result<PollDriverMessagesResponse> DecodePoll(std::string_view body, PayloadInBody* inBody) {
  PollDriverMessagesResponse reply;
  const json::Field fields[] = {json::StringField("driver_id", reply.DriverID),
                                MessagesField(reply.Messages, inBody)};
  if (auto ok = DecodeBody(body, kPollReplyDepth, fields); !ok) return Fail(ok.error());
  return reply;
}

// The payload noted in `inBody` takes over the body's buffer, its bytes moved
// to the front. The body is not read again after this.
void GiveBodyToPayload(std::string&& body, const PayloadInBody& inBody,
                       std::vector<DriverMessage>& messages) {
  const auto offset = static_cast<std::size_t>(inBody.raw.data() - body.data());
  body.resize(offset + inBody.raw.size());
  body.erase(0, offset);
  messages[*inBody.message].Payload = std::move(body);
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
    // Made in one piece: a refusal's body may be large.
    const std::string_view body = TrimSpace(resp->body);
    std::string message;
    message.reserve(what.size() + resp->status.size() + body.size() + 10);
    message.append(what).append(" failed: ").append(resp->status).append(": ").append(body);
    return Fail(std::move(message));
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
  if (!body) return Fail(std::move(body.error()));
  PublishDriverMessageResponse reply;
  const json::Field fields[] = {json::StringListField("delivered_to", reply.DeliveredTo),
                                MessagesField(reply.Messages)};
  if (auto ok = DecodeBody(*body, kPublishReplyDepth, fields); !ok) return Fail(ok.error());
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
  // Made in one buffer, with room for the escaped id (at most three bytes for
  // each of its bytes) and the numbers.
  std::string& url = req.url;
  url.reserve(client->BaseURL.size() + kDriverMessagesPath.size() + 3 * driver.size() + 80);
  url.append(client->BaseURL).append(kDriverMessagesPath).append("?driver_id=");
  AppendQueryEscaped(url, driver);
  url.append("&after_id=").append(std::to_string(afterID));
  url.append("&limit=").append(std::to_string(limit));
  if (wait > std::chrono::nanoseconds::zero()) {
    url.append("&wait_ms=")
        .append(
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  }
  auto body = Exchange(*client, ctx, req, "poll driver messages");
  if (!body) return Fail(std::move(body.error()));
  PayloadInBody inBody{.bodySize = body->size()};
  auto reply = DecodePoll(*body, &inBody);
  if (reply && inBody.message) GiveBodyToPayload(std::move(*body), inBody, reply->Messages);
  return reply;
}

Result<PollDriverMessagesResponse> DecodePollReply(std::string_view body) {
  return DecodePoll(body, nullptr);
}

}  // namespace driversdk

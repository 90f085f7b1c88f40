// The decoding of a poll reply's body, the code that Poll runs on every reply
// of the bus, on arbitrary bytes.
//
// Properties:
// - a body that is not one JSON text never decodes; a null body decodes to an
//   empty reply;
// - the reply holds one message per element of the last "messages" member
//   (its name matched regardless of letter case);
// - decoded texts are well-formed UTF-8; a payload is empty (absent) or a
//   piece of the body that reads as one JSON text;
// - the reply written out again as JSON decodes to an equal reply;
// - the reply, or the error, is the one the reading of the whole parse tree
//   gives (testkit/whole_tree.hpp).
#include <cstdint>
#include <string>
#include <string_view>

#include "driversdk/driver_messages.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"
#include "testkit/whole_tree.hpp"

namespace json = driversdk::json;
using driversdk::DriverMessage;
using driversdk::PollDriverMessagesResponse;

namespace {

void AppendMember(std::string& out, std::string_view name, std::string_view text) {
  if (out.back() != '{') out += ',';
  json::AppendString(out, name);
  out += ':';
  json::AppendString(out, text);
}

void AppendMember(std::string& out, std::string_view name, std::int64_t n) {
  if (out.back() != '{') out += ',';
  json::AppendString(out, name);
  out += ':';
  out += std::to_string(n);
}

// The reply as the bus would write it.
std::string Encode(const PollDriverMessagesResponse& reply) {
  std::string out = "{";
  AppendMember(out, "driver_id", reply.DriverID);
  out += ",\"messages\":[";
  for (std::size_t i = 0; i < reply.Messages.size(); ++i) {
    const DriverMessage& m = reply.Messages[i];
    if (i > 0) out += ',';
    out += '{';
    AppendMember(out, "id", m.ID);
    AppendMember(out, "source_driver_id", m.SourceDriver);
    AppendMember(out, "target_driver_id", m.TargetDriver);
    AppendMember(out, "type", m.Type);
    if (!m.Payload.empty()) out += ",\"payload_json\":" + m.Payload;
    AppendMember(out, "correlation_id", m.Correlation);
    AppendMember(out, "ts_unix_ms", m.TSUnixMs);
    out += '}';
  }
  out += "]}";
  return out;
}

bool Equal(const DriverMessage& a, const DriverMessage& b) {
  return a.ID == b.ID && a.SourceDriver == b.SourceDriver && a.TargetDriver == b.TargetDriver &&
         a.Type == b.Type && a.Payload == b.Payload && a.Correlation == b.Correlation &&
         a.TSUnixMs == b.TSUnixMs;
}

bool Equal(const PollDriverMessagesResponse& a, const PollDriverMessagesResponse& b) {
  if (a.DriverID != b.DriverID || a.Messages.size() != b.Messages.size()) return false;
  for (std::size_t i = 0; i < a.Messages.size(); ++i) {
    if (!Equal(a.Messages[i], b.Messages[i])) return false;
  }
  return true;
}

// How many messages the body's last "messages" member holds.
std::size_t ExpectedCount(const json::Node& body) {
  std::size_t count = 0;
  for (const json::Member& m : body.members) {
    if (driversdk::EqualFold(m.name, "messages")) count = m.value.items.size();
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto reply = driversdk::DecodePollReply(body);
  auto tree = json::Parse(body);
  auto plain = testkit::WholeTreePollReply(body);
  FUZZ_CHECK(reply.has_value() == plain.has_value(), "decodes exactly as the whole tree does");
  if (!reply) {
    FUZZ_CHECK(reply.error().message() == plain.error().message(),
               "fails with the whole tree's error");
    FUZZ_CHECK(!reply.error().message().empty(), "a failure says why");
    return 0;
  }
  FUZZ_CHECK(tree.has_value(), "only one JSON text decodes");
  if (tree->kind == json::Node::Kind::Null) {
    FUZZ_CHECK(reply->DriverID.empty() && reply->Messages.empty(), "null is an empty reply");
  }
  FUZZ_CHECK(reply->Messages.size() == ExpectedCount(*tree),
             "one message per element of the last messages member");
  FUZZ_CHECK(fuzz::IsValidUtf8(reply->DriverID), "texts are well-formed UTF-8");
  for (const DriverMessage& m : reply->Messages) {
    FUZZ_CHECK(fuzz::IsValidUtf8(m.SourceDriver) && fuzz::IsValidUtf8(m.TargetDriver) &&
                   fuzz::IsValidUtf8(m.Type) && fuzz::IsValidUtf8(m.Correlation),
               "texts are well-formed UTF-8");
    if (!m.Payload.empty()) {
      FUZZ_CHECK(body.find(m.Payload) != std::string_view::npos, "a payload is the body's bytes");
      auto payload = json::Parse(m.Payload);
      FUZZ_CHECK(payload && payload->raw == m.Payload, "a payload is one JSON text, unblanked");
    }
  }

  FUZZ_CHECK(Equal(*reply, *plain), "the same reply as the whole tree's");

  const std::string encoded = Encode(*reply);
  auto again = driversdk::DecodePollReply(encoded);
  FUZZ_CHECK(again.has_value(), "a reply written out decodes");
  FUZZ_CHECK(Equal(*again, *reply), "a reply written out decodes to an equal reply");
  return 0;
}

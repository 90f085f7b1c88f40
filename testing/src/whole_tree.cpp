/*
 * Decodes JSON by parsing the complete text into a tree before any field is read.
 * WholeTreePollReply fills the reply from that tree through tables that tie field names to
 * members, with a custom decoder for the message list. WholeTreePayloadValue turns the tree into a
 * generic value and picks one member out of it.
 */
#include "testkit/whole_tree.hpp"

#include <string>
#include <vector>

namespace testkit {

namespace json = driversdk::json;
using driversdk::DriverMessage;
using driversdk::Fail;
using driversdk::Result;

driversdk::Result<driversdk::PollDriverMessagesResponse> WholeTreePollReply(std::string_view body) {
  auto root = json::Parse(body);
  if (!root) return Fail(root.error());
  driversdk::PollDriverMessagesResponse reply;
  std::vector<DriverMessage>& messages = reply.Messages;
  const json::Field messagesField{
      "messages", [&messages](const json::Node& n) -> Result<void> {
        // Starts afresh, so decoding the field again would replace the list and not add to it.
        messages.clear();
        // A null list is accepted as an empty one.
        if (n.kind == json::Node::Kind::Null) return {};
        if (n.kind != json::Node::Kind::Array) {
          return Fail("json: cannot decode " + std::string(n.raw.substr(0, 16)) +
                      " into list field \"messages\"");
        }
        for (const json::Node& item : n.items) {
          DriverMessage& m = messages.emplace_back();
          // The table refers to the element just added. The next emplace_back may move the
          // elements, so a new table is built for each item.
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
  const json::Field fields[] = {json::StringField("driver_id", reply.DriverID), messagesField};
  if (auto ok = json::DecodeRecord(*root, fields); !ok) return Fail(ok.error());
  return reply;
}

// Returns nothing for text that doesn't parse or isn't an object. "value" wins over "brightness":
// {"brightness": 2, "value": 1} gives 1.
std::optional<json::Value> WholeTreePayloadValue(std::string_view payload) {
  auto node = json::Parse(payload);
  if (!node) return std::nullopt;
  auto decoded = json::ToValue(*node);
  if (!decoded) return std::nullopt;
  const json::Object* object = decoded->get_if<json::Object>();
  if (object == nullptr) return std::nullopt;
  if (auto it = object->find("value"); it != object->end()) return it->second;
  if (auto it = object->find("brightness"); it != object->end()) return it->second;
  return std::nullopt;
}

}  // namespace testkit

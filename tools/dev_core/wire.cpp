/*
 * Turns request bodies into typed requests and records into JSON text. Writing goes through
 * JsonObject, which appends straight to a caller's string: the constructor opens the brace, a
 * member call adds the name and value, and Close ends the object. Nested values are either written
 * in place into the same string or built in a string of their own and embedded with Raw. Decoding
 * parses the body, insists on an object, lets a field table fill local variables and then checks
 * them, returning a failure as a text.
 */
#include "wire.hpp"

#include <cmath>

#include "driversdk/json.hpp"
#include "driversdk/text.hpp"

namespace devcore {

namespace json = driversdk::json;
using driversdk::Fail;
using driversdk::Result;

// Keeps a reference, so the string must outlive this object. Text already in it stays, which lets
// an object be appended in the middle of an array.
JsonObject::JsonObject(std::string& out) : out_(out) { out_ += '{'; }

void JsonObject::key(std::string_view name) {
  // The comma goes before a member rather than after it, so Close has no trailing one to take
  // back.
  if (!first_) out_ += ',';
  first_ = false;
  json::AppendString(out_, name);
  out_ += ':';
}

JsonObject& JsonObject::Str(std::string_view name, std::string_view value) {
  key(name);
  json::AppendString(out_, value);
  return *this;
}

JsonObject& JsonObject::Int(std::string_view name, std::int64_t value) {
  key(name);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::Num(std::string_view name, double value) {
  key(name);
  // The name is already written, so some value must follow or the object would be broken.
  if (!std::isfinite(value) || !json::AppendNumber(out_, value)) out_ += "null";
  return *this;
}

JsonObject& JsonObject::Bool(std::string_view name, bool value) {
  key(name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::Null(std::string_view name) {
  key(name);
  out_ += "null";
  return *this;
}

// The text is appended unescaped and unchecked: an empty one would leave a name with no value.
JsonObject& JsonObject::Raw(std::string_view name, std::string_view json) {
  key(name);
  out_ += json;
  return *this;
}

// Blank text gives null, {"a": 1} gives {"a":1}, and hello gives "hello".
JsonObject& JsonObject::JsonOrText(std::string_view name, std::string_view text) {
  key(name);
  if (driversdk::TrimSpace(text).empty()) {
    out_ += "null";
  } else if (!json::AppendCompact(out_, text)) {
    // This appends right after the name, so it relies on a failed AppendCompact having added
    // nothing to out_.
    json::AppendString(out_, text);
  }
  return *this;
}

JsonObject& JsonObject::StrMap(std::string_view name,
                               const std::map<std::string, std::string>& map) {
  key(name);
  // The inner object shares out_ but has its own first_ flag, so its commas don't mix with the
  // outer ones. Members come out in the map's key order, and an empty map gives {}.
  JsonObject obj(out_);
  for (const auto& [k, v] : map) obj.Str(k, v);
  obj.Close();
  return *this;
}

JsonObject& JsonObject::StrList(std::string_view name, std::span<const std::string> list) {
  key(name);
  out_ += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out_ += ',';
    json::AppendString(out_, list[i]);
  }
  out_ += ']';
  return *this;
}

// Must be called once, after the last member; no destructor does it.
void JsonObject::Close() { out_ += '}'; }

// ---- Driver-message bus -----------------------------------------------------

Result<PublishRequest> DecodePublishRequest(std::string_view body) {
  auto node = json::Parse(body);
  if (!node) return Fail(driversdk::Error::Wrap("body is not JSON: ", node.error()));
  if (node->kind != json::Node::Kind::Object) return Fail("body must be a JSON object");

  PublishRequest req;
  std::string payload_raw;
  const json::Field fields[] = {
      json::StringField("source_driver_id", req.source_driver_id),
      json::StringField("target_driver_id", req.target_driver_id),
      json::StringField("type", req.type),
      json::RawField("payload_json", payload_raw),
      json::StringField("correlation_id", req.correlation_id),
  };
  if (auto ok = json::DecodeRecord(*node, fields); !ok) return Fail(ok.error());

  // Trimming comes before the checks, so a source_driver_id made of blanks counts as missing. The
  // target may stay empty.
  auto trim = [](std::string& s) { s = std::string(driversdk::TrimSpace(s)); };
  trim(req.source_driver_id);
  trim(req.target_driver_id);
  trim(req.type);
  trim(req.correlation_id);
  if (req.source_driver_id.empty()) return Fail("source_driver_id is required");
  if (req.type.empty()) return Fail("type is required");

  if (payload_raw.empty()) {
    req.payload = "{}";
  } else if (auto ok = json::AppendCompact(req.payload, payload_raw); !ok) {
    return Fail(driversdk::Error::Wrap("payload_json: ", ok.error()));
  }
  return req;
}

// The payload is embedded as JSON, so it must already be compact, as DecodePublishRequest leaves
// it. An empty correlation is left out, while an empty target is still written.
void AppendMessage(std::string& out, const DriverMessage& m) {
  JsonObject obj(out);
  obj.Int("id", m.ID)
      .Str("source_driver_id", m.SourceDriver)
      .Str("target_driver_id", m.TargetDriver)
      .Str("type", m.Type)
      .Raw("payload_json", m.Payload.empty() ? std::string_view("{}") : m.Payload);
  if (!m.Correlation.empty()) obj.Str("correlation_id", m.Correlation);
  obj.Int("ts_unix_ms", m.TSUnixMs);
  obj.Close();
}

namespace {

void appendMessageList(std::string& out, std::span<const DriverMessage> messages) {
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += ',';
    AppendMessage(out, messages[i]);
  }
  out += ']';
}

}  // namespace

std::string RenderPublishResponse(const Delivery& d) {
  std::string out;
  JsonObject obj(out);
  obj.StrList("delivered_to", d.delivered_to);
  std::string list;
  // Treats the single message as a list of one, so a publish reply has the same messages array as
  // a poll reply.
  appendMessageList(list, std::span(&d.message, 1));
  obj.Raw("messages", list);
  obj.Close();
  return out;
}

std::string RenderPollResponse(std::string_view driver_id,
                               std::span<const DriverMessage> messages) {
  std::string list;
  appendMessageList(list, messages);
  std::string out;
  JsonObject obj(out);
  obj.Str("driver_id", driver_id).Raw("messages", list);
  obj.Close();
  return out;
}

std::string RenderBusStatus(const BusStatus& s) {
  std::string out;
  JsonObject obj(out);
  obj.Int("last_id", s.last_id)
      .Int("held_polls", static_cast<std::int64_t>(s.held_polls))
      .StrList("drivers", s.drivers);
  obj.Close();
  return out;
}

// ---- Devices ------------------------------------------------------------

Result<std::optional<double>> DecodeBrightnessBody(std::string_view body) {
  auto node = json::Parse(body);
  if (!node) return Fail(driversdk::Error::Wrap("body is not JSON: ", node.error()));
  if (node->kind != json::Node::Kind::Object) {
    return Fail("body must be a JSON object such as {\"brightness\":40}");
  }
  // Tells {} from {"brightness":null}: both leave the optional empty, but the first is an error
  // and the second is a request to clear the value.
  bool present = false;
  std::optional<double> brightness;
  const json::Field fields[] = {
      {"brightness",
       [&](const json::Node& n) -> Result<void> {
         present = true;
         if (n.kind == json::Node::Kind::Null) {
           brightness.reset();
           return {};
         }
         auto v = n.kind == json::Node::Kind::Number ? json::ToDouble(n)
                                                     : Result<double>(Fail("not a number"));
         // Written as a negated range so that NaN, which fails both comparisons, is refused too. 0
         // and 100 pass; 100.5 does not.
         if (!v || !(*v >= 0 && *v <= 100)) {
           return Fail("brightness must be a number from 0 to 100, or null");
         }
         brightness = *v;
         return {};
       }},
  };
  if (auto ok = json::DecodeRecord(*node, fields); !ok) return Fail(ok.error());
  if (!present) return Fail("body must hold brightness, such as {\"brightness\":40}");
  return brightness;
}

void AppendDevice(std::string& out, const DeviceRecord& d) {
  // The nested objects are finished first, in strings of their own, because Raw needs complete
  // texts. A desired brightness of 40 gives a meta_json of {"controls":{"brightness":40}}; with
  // none it is {"controls":{}}.
  std::string controls;
  {
    JsonObject c(controls);
    if (d.desired_brightness) c.Num("brightness", *d.desired_brightness);
    c.Close();
  }
  std::string meta_json;
  {
    JsonObject m(meta_json);
    m.Raw("controls", controls);
    m.Close();
  }
  std::string reported;
  {
    JsonObject r(reported);
    for (const auto& [metric, v] : d.reported) {
      std::string sample;
      // One object per metric. value_json goes through Str, so it arrives as an escaped string and
      // not as embedded JSON.
      JsonObject s(sample);
      s.Num("value_num", v.value_num)
          .Str("value_json", v.value_json)
          .StrMap("tags", v.tags)
          .Int("ts_unix_ms", v.ts_unix_ms)
          .Str("driver_id", v.driver_id)
          .Str("endpoint", v.endpoint);
      s.Close();
      r.Raw(metric, sample);
    }
    r.Close();
  }
  JsonObject obj(out);
  obj.Str("id", d.id)
      .Str("driver_id", d.declared.driver_id)
      .Str("display_name", d.declared.display_name)
      .Str("device_type", d.declared.device_type)
      .Str("room_id_hint", d.declared.room_id_hint)
      .StrMap("meta", d.declared.meta)
      .StrList("endpoints", d.endpoints)
      .Raw("meta_json", meta_json)
      .Raw("reported", reported)
      .Int("created_unix_ms", d.created_unix_ms)
      .Int("updated_unix_ms", d.updated_unix_ms);
  obj.Close();
}

std::string RenderDevice(const DeviceRecord& d) {
  std::string out;
  AppendDevice(out, d);
  return out;
}

std::string RenderDeviceList(std::span<const DeviceRecord> devices) {
  std::string out = "{\"devices\":[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ',';
    AppendDevice(out, devices[i]);
  }
  out += "]}";
  return out;
}

// ---- Journal --------------------------------------------------------------

std::string RenderJournalPage(const JournalPage& page) {
  std::string out = "{\"entries\":[";
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    if (i > 0) out += ',';
    // Entries are joined as they stand, so each pointer must be set and each text must already be
    // one complete JSON value.
    out += *page.entries[i];
  }
  out += "],\"next_after\":" + std::to_string(page.next_after) + "}";
  return out;
}

}  // namespace devcore

// Reading the desired brightness out of the core's device record.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"
#include "driversdk/json_events.hpp"

namespace driver {

// Decodes the first JSON value of a body as a device record (an object, or
// null) and gives the desired brightness it holds: meta_json -> controls ->
// brightness when controls is an object, else meta_json -> variables ->
// brightness when that is an object. meta_json is matched regardless of
// letter case, the keys inside it exactly; a repeated meta_json merges into
// the same map (a name already there takes the later value), a null one
// empties it. The value is coerced to a number but not clamped. nullopt when
// the record holds no usable value; an error when the body does not decode
// (empty, malformed, a top-level value or meta_json of the wrong type, a
// number beyond the range of a double inside meta_json).
//
// The record is read as it streams past, without a tree: only what the
// answer needs is kept, in storage that the decoder keeps from one body to
// the next, so that decoding a record like the one before allocates nothing.
// The answer depends on the body's bytes alone, so a body byte for byte as
// the last one that decoded is answered as that one was, after one
// comparison. One decoder serves one thread at a time.
class DeviceRecordDecoder final : private driversdk::json::Events {
 public:
  [[nodiscard]] driversdk::Result<std::optional<double>> DesiredBrightness(std::string_view body);

 private:
  // What the merged meta_json holds under controls or variables, as far as
  // the answer goes: whether it is an object, and that object's brightness.
  struct Place {
    enum class Kind { Absent, Object, Other } kind = Kind::Absent;
    enum class Value { Absent, Number, Text, Other } value = Value::Absent;
    double number = 0;
    std::string text;  // Text: the decoded text
  };

  [[nodiscard]] driversdk::Result<std::optional<double>> Decode(std::string_view body);

  void Null() override;
  void Bool(bool value) override;
  void Number(std::string_view literal) override;
  void String(std::string_view text) override;
  void BeginObject() override;
  void Key(std::string_view name) override;
  void EndObject() override;
  void BeginArray() override;
  void EndArray() override;

  using Kind = driversdk::json::Node::Kind;

  // One value at the current depth: notes where it stands, and returns the
  // place whose brightness it is, if it is one.
  Place* Value(Kind kind);
  void Begin(Kind kind);
  void End();
  void NoteError(std::string message);

  // The last body that decoded, and its answer.
  std::string lastBody_;
  std::optional<double> lastAnswer_;
  bool lastKnown_ = false;

  driversdk::json::EventReader reader_;
  // The reading of one body.
  int depth_ = 0;                          // open containers
  Kind rootKind_ = Kind::Null;             // the body's value
  bool metaNext_ = false;                  // the root member that comes next is meta_json
  bool inMeta_ = false;                    // inside a meta_json object (depth 2 and deeper)
  Place* placeNext_ = nullptr;             // the meta_json member next is controls or variables
  Place* inPlace_ = nullptr;               // inside that member's object (depth 3 and deeper)
  bool brightnessNext_ = false;            // the member next in there is brightness
  std::optional<driversdk::Error> error_;  // the first decoding error
  Place controls_;
  Place variables_;
};

// The same with a decoder of its own.
[[nodiscard]] driversdk::Result<std::optional<double>> DesiredBrightness(std::string_view body);

}  // namespace driver

#include "driver/device_record.hpp"

#include <utility>

#include "driver/coerce.hpp"
#include "driversdk/text.hpp"

namespace driver {

namespace {

using Kind = driversdk::json::Node::Kind;

}  // namespace

driversdk::Result<std::optional<double>> DeviceRecordDecoder::DesiredBrightness(
    std::string_view body) {
  if (lastKnown_ && body == lastBody_) return lastAnswer_;
  lastKnown_ = false;
  auto answer = Decode(body);
  if (answer) {
    lastBody_.assign(body);
    lastAnswer_ = *answer;
    lastKnown_ = true;
  }
  return answer;
}

driversdk::Result<std::optional<double>> DeviceRecordDecoder::Decode(std::string_view body) {
  depth_ = 0;
  rootKind_ = Kind::Null;
  metaNext_ = inMeta_ = brightnessNext_ = false;
  placeNext_ = inPlace_ = nullptr;
  error_.reset();
  for (Place* p : {&controls_, &variables_}) {
    p->kind = Place::Kind::Absent;
    p->value = Place::Value::Absent;
  }

  // Only the first value of the body counts; whatever follows is not read.
  // A malformed value fails as such, whatever else is wrong with it.
  if (auto read = reader_.ReadFirst(body, *this); !read) return driversdk::Fail(read.error());
  if (rootKind_ != Kind::Null && rootKind_ != Kind::Object) {
    return driversdk::Fail(std::string("json: cannot decode ") +
                           driversdk::json::KindName(rootKind_) + " into object");
  }
  if (error_) return driversdk::Fail(*error_);

  // An object under controls is used even when it holds no brightness.
  const Place* chosen = nullptr;
  if (controls_.kind == Place::Kind::Object) {
    chosen = &controls_;
  } else if (variables_.kind == Place::Kind::Object) {
    chosen = &variables_;
  }
  if (chosen == nullptr) return std::optional<double>{};
  if (chosen->value == Place::Value::Number) return std::optional<double>{chosen->number};
  if (chosen->value == Place::Value::Text) {
    const auto [number, ok] = CoerceText(chosen->text);
    if (ok) return std::optional<double>{number};
  }
  return std::optional<double>{};
}

DeviceRecordDecoder::Place* DeviceRecordDecoder::Value(Kind kind) {
  if (depth_ == 0) {
    rootKind_ = kind;
    return nullptr;
  }
  if (depth_ == 1 && metaNext_) {
    // A meta_json of the record: null empties the map, an object adds its
    // members (Begin enters it), anything else fails.
    metaNext_ = false;
    if (kind == Kind::Null) {
      controls_.kind = variables_.kind = Place::Kind::Absent;
    } else if (kind != Kind::Object) {
      NoteError(std::string("json: cannot decode ") + driversdk::json::KindName(kind) +
                " into object field \"meta_json\"");
    }
    return nullptr;
  }
  if (depth_ == 2 && inMeta_ && placeNext_ != nullptr) {
    // controls or variables: the later value replaces an earlier one.
    Place* place = std::exchange(placeNext_, nullptr);
    place->kind = kind == Kind::Object ? Place::Kind::Object : Place::Kind::Other;
    place->value = Place::Value::Absent;
    return nullptr;
  }
  if (depth_ == 3 && inPlace_ != nullptr && brightnessNext_) {
    brightnessNext_ = false;
    return inPlace_;
  }
  return nullptr;
}

void DeviceRecordDecoder::Null() {
  if (Place* p = Value(Kind::Null)) p->value = Place::Value::Other;
}

void DeviceRecordDecoder::Bool(bool /*value*/) {
  if (Place* p = Value(Kind::Bool)) p->value = Place::Value::Other;
}

void DeviceRecordDecoder::Number(std::string_view literal) {
  // Every number inside meta_json becomes a double, or fails the decoding.
  std::optional<double> number;
  if (inMeta_) {
    number = driversdk::ParseFloatLiteral(literal);
    if (!number) NoteError("json: number " + std::string(literal) + " out of range");
  }
  if (Place* p = Value(Kind::Number)) {
    p->value = Place::Value::Number;
    p->number = number.value_or(0);
  }
}

void DeviceRecordDecoder::String(std::string_view text) {
  if (Place* p = Value(Kind::String)) {
    p->value = Place::Value::Text;
    p->text.assign(text);
  }
}

void DeviceRecordDecoder::Begin(Kind kind) {
  const bool opensMeta = depth_ == 1 && metaNext_;
  Place* const opensPlace = depth_ == 2 && inMeta_ ? placeNext_ : nullptr;
  if (Place* p = Value(kind)) p->value = Place::Value::Other;
  ++depth_;
  if (kind != Kind::Object) return;
  if (opensMeta) inMeta_ = true;
  if (opensPlace != nullptr) inPlace_ = opensPlace;
}

void DeviceRecordDecoder::End() {
  --depth_;
  if (depth_ == 1) inMeta_ = false;
  if (depth_ == 2) inPlace_ = nullptr;
}

void DeviceRecordDecoder::BeginObject() { Begin(Kind::Object); }

void DeviceRecordDecoder::BeginArray() { Begin(Kind::Array); }

void DeviceRecordDecoder::EndObject() { End(); }

void DeviceRecordDecoder::EndArray() { End(); }

void DeviceRecordDecoder::Key(std::string_view name) {
  // meta_json is matched as record fields are (other letter case too), the
  // keys inside it exactly.
  if (depth_ == 1) {
    metaNext_ = driversdk::EqualFold(name, "meta_json");
  } else if (depth_ == 2 && inMeta_) {
    placeNext_ = name == "controls" ? &controls_ : name == "variables" ? &variables_ : nullptr;
  } else if (depth_ == 3 && inPlace_ != nullptr) {
    brightnessNext_ = name == "brightness";
  }
}

void DeviceRecordDecoder::NoteError(std::string message) {
  if (!error_) error_.emplace(std::move(message));
}

driversdk::Result<std::optional<double>> DesiredBrightness(std::string_view body) {
  DeviceRecordDecoder decoder;
  return decoder.DesiredBrightness(body);
}

}  // namespace driver

// The decoding of one device lookup's body (one pass of the desired-control
// loop up to the desired value) on arbitrary bytes.
//
// Properties:
// - the result agrees with a plain walk over the parse tree of the body's
//   first value: error, no value, or the same double bit for bit;
// - a value that is not finite came from a text ("NaN", "Infinity"), never
//   from a JSON number, and clamping makes every value a brightness in 0..100;
// - a decoder that decoded every input before answers as a fresh one, its
//   error's text included, and answers the same body again alike.
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/coerce.hpp"
#include "driver/device_record.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"

namespace json = driversdk::json;

namespace {

struct Expected {
  bool error = false;
  std::optional<double> value;
  bool fromText = false;
};

// Walks the tree without recursion: bodies may nest 10000 levels deep.
bool HasNumberOutOfRange(const json::Node& root) {
  std::vector<const json::Node*> pending{&root};
  while (!pending.empty()) {
    const json::Node& n = *pending.back();
    pending.pop_back();
    if (n.kind == json::Node::Kind::Number && !json::ToDouble(n)) return true;
    for (const json::Node& item : n.items) pending.push_back(&item);
    for (const json::Member& m : n.members) pending.push_back(&m.value);
  }
  return false;
}

// The last member of that exact name: the one a generic object keeps.
const json::Node* LastMember(const json::Node& object, std::string_view name) {
  const json::Node* found = nullptr;
  for (const json::Member& m : object.members) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

const json::Node* ObjectMember(const json::Node& object, std::string_view name) {
  const json::Node* n = LastMember(object, name);
  return n != nullptr && n->kind == json::Node::Kind::Object ? n : nullptr;
}

const json::Node* ObjectMember(const std::map<std::string, const json::Node*>& meta,
                               const std::string& name) {
  const auto it = meta.find(name);
  return it != meta.end() && it->second->kind == json::Node::Kind::Object ? it->second : nullptr;
}

// The record {"meta_json": {...}} read by hand: meta_json matched regardless
// of letter case; a member of another kind than object or null (or holding
// a number beyond a double) an error. Repeated, the members merge: each
// object adds its members (a name already there takes the later value), a
// null empties the map.
Expected Walk(std::string_view body) {
  auto root = json::ParseFirst(body);
  if (!root) return {.error = true};
  if (root->kind == json::Node::Kind::Null) return {};
  if (root->kind != json::Node::Kind::Object) return {.error = true};

  std::map<std::string, const json::Node*> meta;
  bool error = false;
  for (const json::Member& m : root->members) {
    if (!driversdk::EqualFold(m.name, "meta_json")) continue;
    if (m.value.kind == json::Node::Kind::Null) {
      meta.clear();
    } else if (m.value.kind != json::Node::Kind::Object || HasNumberOutOfRange(m.value)) {
      error = true;
    } else {
      for (const json::Member& inner : m.value.members) meta[inner.name] = &inner.value;
    }
  }
  if (error) return {.error = true};

  const json::Node* chosen = ObjectMember(meta, "controls");
  if (chosen == nullptr) chosen = ObjectMember(meta, "variables");
  if (chosen == nullptr) return {};
  const json::Node* brightness = LastMember(*chosen, "brightness");
  if (brightness == nullptr) return {};
  if (brightness->kind == json::Node::Kind::Number) return {.value = *json::ToDouble(*brightness)};
  if (brightness->kind == json::Node::Kind::String) {
    return {.value = driversdk::ParseFloatLiteral(driversdk::TrimSpace(brightness->text)),
            .fromText = true};
  }
  return {};
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  const auto desired = driver::DesiredBrightness(body);
  const Expected expected = Walk(body);

  static driver::DeviceRecordDecoder reused;
  const auto again = reused.DesiredBrightness(body);
  FUZZ_CHECK(again.has_value() == desired.has_value(), "a reused decoder fails alike");
  const auto twice = reused.DesiredBrightness(body);
  FUZZ_CHECK(twice.has_value() == again.has_value() &&
                 (!twice || twice->has_value() == again->has_value()) &&
                 (!twice || !twice->has_value() || SameBits(**twice, **again)),
             "the same body twice gives the same answer");
  if (!desired) {
    FUZZ_CHECK(again.error().message() == desired.error().message(),
               "a reused decoder fails for the same reason");
  } else {
    FUZZ_CHECK(again->has_value() == desired->has_value() &&
                   (!desired->has_value() || SameBits(**again, **desired)),
               "a reused decoder finds the same value");
  }

  FUZZ_CHECK(desired.has_value() != expected.error,
             "fails exactly when the record does not decode");
  if (!desired) {
    FUZZ_CHECK(!desired.error().message().empty(), "a failure says why");
    return 0;
  }
  FUZZ_CHECK(desired->has_value() == expected.value.has_value(),
             "a value exactly when one is held");
  if (!desired->has_value()) return 0;

  const double v = **desired;
  FUZZ_CHECK(SameBits(v, *expected.value), "the value is the one the record holds");
  FUZZ_CHECK(std::isfinite(v) || expected.fromText, "only a text gives NaN or an infinity");
  const double clamped = driver::clamp01To100(v);
  FUZZ_CHECK(clamped >= 0 && clamped <= 100, "clamped into 0..100");
  return 0;
}

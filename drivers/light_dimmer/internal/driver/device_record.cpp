#include "driver/device_record.hpp"

#include <array>

#include "driver/coerce.hpp"
#include "driversdk/json.hpp"

namespace driver {

namespace json = driversdk::json;

namespace {

const json::Object* ObjectMember(const json::Object& o, const std::string& key) {
  const auto it = o.find(key);
  if (it == o.end()) return nullptr;
  return it->second.get_if<json::Object>();
}

}  // namespace

driversdk::Result<std::optional<double>> DesiredBrightness(std::string_view body) {
  // Only the first value of the body counts; whatever follows is not read.
  auto node = json::ParseFirst(body);
  if (!node) return driversdk::Fail(node.error());

  json::Object meta;
  const std::array fields{json::ObjectField("meta_json", meta)};
  if (auto decoded = json::DecodeRecord(*node, fields); !decoded) {
    return driversdk::Fail(decoded.error());
  }

  // An object under controls is used even when it holds no brightness.
  const json::Object* chosen = ObjectMember(meta, "controls");
  if (chosen == nullptr) chosen = ObjectMember(meta, "variables");
  if (chosen == nullptr) return std::optional<double>{};

  const auto value = chosen->find("brightness");
  if (value == chosen->end()) return std::optional<double>{};
  const auto [number, ok] = coerceNumber(value->second);
  if (!ok) return std::optional<double>{};
  return std::optional<double>{number};
}

}  // namespace driver

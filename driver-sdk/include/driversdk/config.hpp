// A driver's configuration as raw JSON bytes, decoded on demand.
#pragma once

#include <span>
#include <string>

#include "driversdk/error.hpp"
#include "driversdk/json.hpp"

namespace driversdk {

class JSONConfig {
 public:
  JSONConfig() = default;
  explicit JSONConfig(std::string raw) : raw_(std::move(raw)) {}

  // Decodes the bytes as one JSON text into a record described by `fields`
  // (see json::DecodeRecord). No bytes at all: "empty config", and nothing
  // is set. Otherwise the reader's result, unchanged.
  [[nodiscard]] Result<void> Decode(std::span<const json::Field> fields) const;

 private:
  std::string raw_;
};

}  // namespace driversdk

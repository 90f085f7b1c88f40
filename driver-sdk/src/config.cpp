/*
 * Parses the kept JSON text anew on each Decode, then decodes it by the caller's fields.
 */
#include "driversdk/config.hpp"

namespace driversdk {

Result<void> JSONConfig::Decode(std::span<const json::Field> fields) const {
  // Only zero length counts as empty; blanks go on to the parser.
  if (raw_.empty()) return Fail("empty config");
  auto node = json::Parse(raw_);
  if (!node) return Fail(node.error());
  return json::DecodeRecord(*node, fields);
}

}  // namespace driversdk

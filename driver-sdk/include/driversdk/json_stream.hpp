// Finding where the first JSON value of a stream ends, as its bytes arrive,
// so that a reader can stop reading there: a JSON decoder reads one value and
// does not look beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace driversdk::json {

// Fed the stream's bytes so far (each call with the whole prefix read until
// then; only the new part is scanned), it tells when the first value is
// complete: an object or array at its closing bracket, a text at its closing
// quote, a literal at its last letter, a number at the first byte that cannot
// continue it. Bytes that cannot start or continue a value also end the scan:
// reading on would not make the value decode. It checks only the structure;
// Parse/ParseFirst decide whether the value is well formed. A number at the
// very end of the stream is complete only when the stream ends.
class FirstValueScanner {
 public:
  // True once the first value (or a byte that makes it malformed) is in
  // `prefix`; stays true for every longer prefix.
  bool Complete(std::string_view prefix);

 private:
  enum class State { Before, Container, String, Literal, Number, Done };
  State state_ = State::Before;
  std::size_t scanned_ = 0;
  std::uint64_t depth_ = 0;   // Container: open brackets
  bool inString_ = false;     // Container: inside a text
  bool escaped_ = false;      // String, or a text in a Container: after a backslash
  std::string_view literal_;  // Literal: the word being matched
  std::size_t literalPos_ = 0;
};

}  // namespace driversdk::json

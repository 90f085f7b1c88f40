// Reading JSON as a stream of events instead of a tree, for a decoder that
// keeps only what it looks for: the reader reports each value, member name
// and container as the text is read, with the same grammar, limits and
// errors as json::ParseFirst. A reader keeps its working storage (the stack
// of open containers, the text of the last string) from one text to the
// next, so reading texts like those before allocates nothing. A reader serves
// one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "driversdk/error.hpp"
#include "driversdk/json.hpp"

namespace driversdk::json {

// What a reader reports, in source order. Texts and names come decoded (the
// escapes resolved, invalid UTF-8 as U+FFFD) and are valid only during the
// call; numbers come as their literal.
class Events {
 public:
  virtual ~Events() = default;
  virtual void Null() = 0;
  virtual void Bool(bool value) = 0;
  virtual void Number(std::string_view literal) = 0;
  virtual void String(std::string_view text) = 0;
  virtual void BeginObject() = 0;
  // An object member's name; its value follows.
  virtual void Key(std::string_view name) = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
};

class EventReader {
 public:
  // Reads the first JSON value of `text` (after leading white space) and
  // nothing after it, as ParseFirst does, reporting it to `events`. On an
  // error (ParseFirst's, with its message) the events reported so far stand
  // for a value that is not complete.
  [[nodiscard]] Result<void> ReadFirst(std::string_view text, Events& events);

 private:
  std::vector<Node::Kind> stack_;
  std::string text_;
};

}  // namespace driversdk::json

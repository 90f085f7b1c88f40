// The JSON codec, with the wire rules every JSON text of the system follows.
//
// Writing: no insignificant white space; a generic object's members in
// ascending byte order of their names; numbers in the shortest form that
// reads back as the same double, without exponent for zero and for
// magnitudes of 1e-6 and more, with a negative exponent below that (1e-7),
// negative zero as -0; NaN and infinities cannot be written; texts escaped as
// JSON requires, and in addition <, >, &, U+2028 and U+2029 as \u escapes;
// invalid UTF-8 is written as \ufffd.
//
// Reading: a parse tree (Node) that keeps every value's exact source text, so
// raw JSON passes on byte for byte; conversions from the tree into doubles,
// integers, generic values and records. A number beyond the range of a double
// is an error when it is converted (not when it is parsed, so raw JSON may
// hold it); a number too small in magnitude becomes 0. Nesting deeper than
// kMaxDepth is an error, never a stack overflow. A reader of a large text
// may have only part of the tree built (ParseLimits) or walk an array's
// elements without one (ForEachElement); the text is checked whole either
// way.
//
// Depth costs no stack: reading, converting, writing, copying, comparing and
// destroying trees and values all work with stacks of their own on the heap,
// so a text nested kMaxDepth deep is handled on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "driversdk/error.hpp"

namespace driversdk::json {

// ---- Generic values -------------------------------------------------------

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;  // std::string orders by bytes

class Value {
 public:
  using Data = std::variant<std::nullptr_t, bool, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(int i) : data_(static_cast<double>(i)) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // Copying, comparing and destroying walk the value without recursion.
  Value(const Value& other);
  Value(Value&&) = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) = default;
  ~Value();

  const Data& data() const { return data_; }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&data_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&data_);
  }

  friend bool operator==(const Value& a, const Value& b);

 private:
  Data data_;
};

// Raw JSON: bytes that hold one JSON text, passed on without re-encoding.
struct RawJSON {
  std::string bytes;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// ---- Writing --------------------------------------------------------------

[[nodiscard]] Result<std::string> Marshal(const Value& v);
[[nodiscard]] Result<void> AppendValue(std::string& out, const Value& v);
[[nodiscard]] Result<void> AppendNumber(std::string& out, double v);
void AppendString(std::string& out, std::string_view s);
// Appends `raw` (which must hold exactly one JSON text) without insignificant
// white space and with the escapes above; fails and appends nothing when
// `raw` is not one valid JSON text.
[[nodiscard]] Result<void> AppendCompact(std::string& out, std::string_view raw);

// ---- Reading --------------------------------------------------------------

// The deepest nesting of arrays and objects that is read or written.
inline constexpr int kMaxDepth = 10000;

struct Member;

struct Node {
  // g++ 12 takes the scoped enumerators Array and Object for shadows of the
  // aliases above (-Wshadow); they are only ever named as Kind::Array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Null, Bool, Number, String, Array, Object };
#pragma GCC diagnostic pop

  Kind kind = Kind::Null;
  std::string_view raw;         // the value's exact text in the source
  bool boolean = false;         // Bool
  std::string text;             // String: the decoded text; Number: the literal
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, source order

  // Copying and destroying walk the tree without recursion.
  Node() = default;
  Node(const Node& other);
  Node(Node&&) = default;
  Node& operator=(const Node& other);
  Node& operator=(Node&&) = default;
  ~Node();
};

// The kind as the decoder's errors name it: "null", "boolean", "number",
// "string", "array", "object".
const char* KindName(Node::Kind k);

struct Member {
  std::string name;
  Node value;
};

// Exactly one JSON value, with only white space after it.
[[nodiscard]] Result<Node> Parse(std::string_view text);

// How much of the tree Parse builds, for a reader that needs only part of a
// large text. The whole text is read and checked all the same: it fails
// exactly where and as Parse fails, and what is built is what Parse would
// build, less what is left out.
struct ParseLimits {
  // The deepest level that gets nodes, the root being level 0. A container
  // on this level gets a node with its kind and raw text but without
  // children; a scalar on it is complete. Nothing inside is built, and no
  // text inside is decoded. Zero or less: the root alone.
  int depth = kMaxDepth;
  // When not empty: of the root object's members only those named here
  // (exactly or under simple case folding, as DecodeRecord matches a field)
  // get a node; the value of any other is read and dropped undecoded.
  std::span<const std::string_view> members{};
  // A number beyond the range of a double anywhere in the text (also in
  // what is left out) fails the parse with ToDouble's error for the first
  // such number, as ToValue of the whole tree would fail; checked after the
  // grammar, so a malformed text still fails as Parse fails.
  bool numbersAsDoubles = false;
};
[[nodiscard]] Result<Node> Parse(std::string_view text, const ParseLimits& limits);
// Walks the elements of `array`, one JSON text that holds an array (such as
// the raw text of an array's Node), in order, calling `each` with the raw
// text of every element, and returns how many there are. Nothing of a tree
// is built, so the walk costs no memory whatever the array holds; an element
// parsed by the callback reads as it would inside the array. The text is
// read as Parse reads it and fails as Parse fails; after the callback's
// first error no element is handed over and that error is returned. A text
// that is not an array is an error. `each` may be empty, to count.
[[nodiscard]] Result<std::size_t> ForEachElement(
    std::string_view array, const std::function<Result<void>(std::string_view element)>& each);

// The first JSON value of `text` (after leading white space); nothing after
// it is looked at. An empty or blank text is an error.
[[nodiscard]] Result<Node> ParseFirst(std::string_view text);

// Conversions. Each fails with a type error when the node is of another kind.
[[nodiscard]] Result<double> ToDouble(const Node& n);       // beyond range: error
[[nodiscard]] Result<std::int64_t> ToInt64(const Node& n);  // integers only
[[nodiscard]] Result<Value> ToValue(const Node& n);         // numbers as doubles

// Record decoding: a record names its members with setters. DecodeRecord
// matches each member of an object to a field, by exact name first and
// otherwise by a name equal under simple case folding; unnamed members are
// ignored; members are applied in source order, each through its field's
// setter, so a repeated member (also one spelled in other letter case) is
// applied again: for most fields the last wins, an ObjectField merges (see
// below). A null node sets nothing and succeeds; a node that is not an object
// is a type error. A setter's error does not stop the others; the first error
// is returned.
struct Field {
  std::string_view name;
  std::function<Result<void>(const Node&)> set;
};
[[nodiscard]] Result<void> DecodeRecord(const Node& n, std::span<const Field> fields);

// Setters for the usual field kinds (null leaves the field unchanged, except
// for lists and maps, which become empty, and raw JSON, which holds "null").
Field StringField(std::string_view name, std::string& target);
Field Int64Field(std::string_view name, std::int64_t& target);
Field RawField(std::string_view name, std::string& target);
Field StringListField(std::string_view name, std::vector<std::string>& target);
// A map: an object adds its members to the map (a name already there takes
// the new value; within one object a repeated name: the last wins), so a
// repeated member merges into the same map; null empties the map.
Field ObjectField(std::string_view name, Object& target);

}  // namespace driversdk::json

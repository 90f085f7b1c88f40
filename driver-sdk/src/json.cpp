#include "driversdk/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <deque>
#include <optional>
#include <ranges>

#include "driversdk/json_events.hpp"
#include "driversdk/text.hpp"
#include "hex.hpp"
#include "utf8.hpp"

namespace driversdk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ---- Writing --------------------------------------------------------------

// Bytes that a JSON string may hold unescaped and that need no UTF-8 check.
bool IsPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendUnicodeEscape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// The shortest digits that read back as `v` (d1 d2 ... dn) and the decimal
// exponent of d1, laid out without exponent from 1e-6 upward and as
// d1.d2...dn e-X below that.
void AppendFiniteNumber(std::string& out, double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string digits;
  digits += mantissa[0];
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));

  if (v != 0 && std::fabs(v) < 1e-6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);  // always negative here
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // The digits before the point; exponent is at least 0 from here on.
  const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
  if (whole >= digits.size()) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

Result<void> AppendScalar(std::string& out, const Value& v) {
  if (v.is_null()) {
    out += "null";
  } else if (const bool* b = v.get_if<bool>()) {
    out += *b ? "true" : "false";
  } else if (const auto* d = v.get_if<double>()) {
    return AppendNumber(out, *d);
  } else if (const auto* s = v.get_if<std::string>()) {
    AppendString(out, *s);
  }
  return {};
}

// Writes `root` without recursion: the open containers wait in a stack,
// each with the position of its next element.
Result<void> AppendTree(std::string& out, const Value& root) {
  struct Open {
    const Array* array = nullptr;  // else object
    const Object* object = nullptr;
    std::size_t index = 0;
    Object::const_iterator next{};
  };
  std::vector<Open> open;
  // Writes one value at the current depth, opening it when a container.
  const auto write = [&](const Value& v) -> Result<void> {
    if (open.size() > static_cast<std::size_t>(kMaxDepth)) return Fail("json: nesting too deep");
    if (const auto* a = v.get_if<Array>()) {
      out += '[';
      open.push_back({.array = a});
    } else if (const auto* o = v.get_if<Object>()) {
      out += '{';
      open.push_back({.object = o, .next = o->begin()});
    } else {
      return AppendScalar(out, v);
    }
    return {};
  };
  if (auto r = write(root); !r) return r;
  while (!open.empty()) {
    Open& top = open.back();
    const Value* child = nullptr;
    if (top.array != nullptr) {
      if (top.index < top.array->size()) {
        if (top.index > 0) out += ',';
        child = &(*top.array)[top.index++];
      } else {
        out += ']';
      }
    } else if (top.next != top.object->end()) {
      if (top.next != top.object->begin()) out += ',';
      AppendString(out, top.next->first);
      out += ':';
      child = &top.next->second;
      ++top.next;
    } else {
      out += '}';
    }
    if (child == nullptr) {
      open.pop_back();
    } else if (auto r = write(*child); !r) {
      return r;
    }
  }
  return {};
}

// ---- Reading --------------------------------------------------------------

std::string Offset(std::size_t pos) { return " at offset " + std::to_string(pos); }

std::string DescribeByte(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  std::string s = "byte 0x";
  s += kHex[c >> 4];
  s += kHex[c & 0xF];
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where a number that starts at s[pos] ends: the longest prefix that the
// number grammar allows. `bad` is set to the offset of a byte (or the end)
// where the grammar demanded a digit and found none.
struct NumberScan {
  std::size_t end;
  std::optional<std::size_t> bad;
};

NumberScan ScanNumber(std::string_view s, std::size_t pos) {
  const auto digitAt = [&](std::size_t i) { return i < s.size() && IsDigit(s[i]); };
  if (pos < s.size() && s[pos] == '-') ++pos;
  if (!digitAt(pos)) return {pos, pos};
  if (s[pos] == '0') {
    ++pos;  // no leading zeros: a digit after 0 ends the number
  } else {
    while (digitAt(pos)) ++pos;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!digitAt(pos)) return {pos, pos};
    while (digitAt(pos)) ++pos;
  }
  if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
    ++pos;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    if (!digitAt(pos)) return {pos, pos};
    while (digitAt(pos)) ++pos;
  }
  return {pos, std::nullopt};
}

bool IsNumberLiteral(std::string_view s) {
  const NumberScan scan = ScanNumber(s, 0);
  return !scan.bad && scan.end == s.size();
}

// The grammar of one JSON value, read without recursion (the open containers
// live in a stack of their own, bounded by kMaxDepth). What is read is
// reported to a Sink: the tree builder or the compact writer below.
//
//   Sink: Null(start, end), Bool(b, start, end), Number(literal),
//         String(text&, start, end), Begin(kind, start), Key(text&),
//         Colon(), Comma(), End(kind, end), KeepsText()
//
// String and Key pass the decoded text; the sink may move it away. Before
// each string the parser asks KeepsText: when the sink has no use for the
// next one, it is checked as always but not decoded, and passed empty. The
// stack of open containers and the text being decoded live in storage the
// caller hands in, which may outlive the parser.
template <class Sink>
class Parser {
 public:
  Parser(std::string_view src, Sink& sink, std::vector<Node::Kind>& stack, std::string& text)
      : src_(src), sink_(sink), stack_(stack), text_(text) {
    stack_.clear();
  }

  // Reads one value after any white space; on success Pos() is just past it.
  Result<void> ReadValue() {
    SkipSpace();
    for (;;) {
      if (auto r = ReadOneOrOpen(); !r) return r;
      if (open_) {
        open_ = false;
        continue;  // a container was opened: its first value follows
      }
      // A value is complete: close the containers that end here.
      for (;;) {
        if (stack_.empty()) return {};
        SkipSpace();
        if (pos_ >= src_.size()) return UnexpectedEnd();
        const bool object = stack_.back() == Node::Kind::Object;
        const char c = src_[pos_];
        if (c == (object ? '}' : ']')) {
          ++pos_;
          sink_.End(stack_.back(), pos_);
          stack_.pop_back();
          continue;
        }
        if (c != ',') return Invalid(object ? "after object member" : "after array element");
        ++pos_;
        sink_.Comma();
        SkipSpace();
        if (object) {
          if (auto r = ReadKey(); !r) return r;
        }
        break;
      }
    }
  }

  std::size_t Pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::unexpected<Error> Invalid(const char* where) const {
    return Fail("json: invalid " + DescribeByte(static_cast<unsigned char>(src_[pos_])) + " " +
                where + Offset(pos_));
  }

 private:
  static std::unexpected<Error> UnexpectedEnd() { return Fail("json: unexpected end of input"); }

  // Reads a scalar, or opens a container (setting open_) and reads up to
  // its first value; an empty container is read whole.
  Result<void> ReadOneOrOpen() {
    if (pos_ >= src_.size()) return UnexpectedEnd();
    const std::size_t start = pos_;
    switch (src_[pos_]) {
      case '{':
      case '[': {
        const bool object = src_[pos_] == '{';
        const Node::Kind kind = object ? Node::Kind::Object : Node::Kind::Array;
        if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
          return Fail("json: nesting too deep (more than " + std::to_string(kMaxDepth) +
                      " levels)" + Offset(pos_));
        }
        ++pos_;
        sink_.Begin(kind, start);
        SkipSpace();
        if (pos_ < src_.size() && src_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          sink_.End(kind, pos_);
          return {};
        }
        stack_.push_back(kind);
        open_ = true;
        if (object) return ReadKey();
        return {};
      }
      case '"': {
        if (auto r = ReadString(); !r) return r;
        sink_.String(text_, start, pos_);
        return {};
      }
      case 't':
        return ReadLiteral("true", [&] { sink_.Bool(true, start, pos_); });
      case 'f':
        return ReadLiteral("false", [&] { sink_.Bool(false, start, pos_); });
      case 'n':
        return ReadLiteral("null", [&] { sink_.Null(start, pos_); });
      default: {
        const char c = src_[pos_];
        if (c != '-' && !IsDigit(c)) return Invalid("looking for beginning of value");
        const NumberScan scan = ScanNumber(src_, pos_);
        if (scan.bad) {
          pos_ = *scan.bad;
          if (pos_ >= src_.size()) return UnexpectedEnd();
          return Invalid("in numeric literal");
        }
        pos_ = scan.end;
        sink_.Number(src_.substr(start, pos_ - start));
        return {};
      }
    }
  }

  template <class Emit>
  Result<void> ReadLiteral(std::string_view word, Emit emit) {
    for (const char expected : word) {
      if (pos_ >= src_.size()) return UnexpectedEnd();
      if (src_[pos_] != expected) {
        return Fail("json: invalid " + DescribeByte(static_cast<unsigned char>(src_[pos_])) +
                    " in literal " + std::string(word) + Offset(pos_));
      }
      ++pos_;
    }
    emit();
    return {};
  }

  // A member name, the colon and the white space up to the member's value.
  Result<void> ReadKey() {
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (src_[pos_] != '"') return Invalid("looking for beginning of object key string");
    if (auto r = ReadString(); !r) return r;
    sink_.Key(text_);
    SkipSpace();
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (src_[pos_] != ':') return Invalid("after object key");
    ++pos_;
    sink_.Colon();
    SkipSpace();
    return {};
  }

  // Decodes the string at pos_ (its opening quote) into text_, or only
  // checks it when the sink keeps no text.
  Result<void> ReadString() {
    text_.clear();
    keep_ = sink_.KeepsText();
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < src_.size()) {
        const auto c = static_cast<unsigned char>(src_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (keep_) text_.append(src_.substr(run, pos_ - run));
      if (pos_ >= src_.size()) return UnexpectedEnd();
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        const utf8::Rune r = utf8::Decode(src_, pos_);
        if (keep_ && r.valid) text_.append(src_.substr(pos_, r.size));
        if (keep_ && !r.valid) utf8::Append(text_, utf8::kReplacement);
        pos_ += r.size;
        continue;
      }
      if (auto r = ReadEscape(); !r) return r;
    }
  }

  // An escape at pos_ (its backslash).
  Result<void> ReadEscape() {
    ++pos_;
    if (pos_ >= src_.size()) return UnexpectedEnd();
    const char c = src_[pos_];
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Invalid("in string escape code");
    }
    if (plain != 0) {
      if (keep_) text_ += plain;
      ++pos_;
      return {};
    }
    ++pos_;
    auto unit = ReadHex4();
    if (!unit) return std::unexpected(unit.error());
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A pair only when a low surrogate escape follows; otherwise the high
      // half stands alone and what follows is read on its own.
      char32_t low = 0;
      if (PeekLowSurrogate(low)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      } else {
        cp = utf8::kReplacement;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = utf8::kReplacement;
    }
    if (keep_) utf8::Append(text_, cp);
    return {};
  }

  Result<char32_t> ReadHex4() {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (pos_ >= src_.size()) return UnexpectedEnd();
      const int h = HexValue(src_[pos_]);
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      v = (v << 4) | static_cast<char32_t>(h);
    }
    return v;
  }

  bool PeekLowSurrogate(char32_t& low) const {
    if (src_.size() - pos_ < 6 || src_[pos_] != '\\' || src_[pos_ + 1] != 'u') return false;
    char32_t v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = HexValue(src_[pos_ + k]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<char32_t>(h);
    }
    if (v < 0xDC00 || v > 0xDFFF) return false;
    low = v;
    return true;
  }

  std::string_view src_;
  Sink& sink_;
  std::size_t pos_ = 0;
  std::vector<Node::Kind>& stack_;  // the open containers
  bool open_ = false;               // the last step opened a container
  std::string& text_;               // the string just decoded
  bool keep_ = true;                // the string being read is decoded into text_
};

// Builds the Node tree, as much of it as the limits ask for. Containers under
// construction wait in frames_ and move into their parent when they close.
// A value that gets no node of its own (inside a container on the deepest
// level, or a dropped member of the root) is only followed to its end; a
// container on the deepest level then gets a node with its raw text.
class TreeSink {
 public:
  TreeSink(std::string_view src, const ParseLimits& limits) : src_(src), limits_(limits) {}

  bool KeepsText() const { return skipped_ == 0 && !dropNext_; }

  void Null(std::size_t start, std::size_t end) {
    if (!SkipScalar()) Add(Scalar(Node::Kind::Null, start, end));
  }
  void Bool(bool b, std::size_t start, std::size_t end) {
    if (SkipScalar()) return;
    Node n = Scalar(Node::Kind::Bool, start, end);
    n.boolean = b;
    Add(std::move(n));
  }
  void Number(std::string_view literal) {
    if (limits_.numbersAsDoubles && !numberError_ && !ParseFloatLiteral(literal)) {
      numberError_ = Error("json: number " + std::string(literal) + " out of range");
    }
    if (SkipScalar()) return;
    Node n;
    n.kind = Node::Kind::Number;
    n.raw = literal;
    n.text = std::string(literal);
    Add(std::move(n));
  }
  void String(std::string& text, std::size_t start, std::size_t end) {
    if (SkipScalar()) return;
    Node n = Scalar(Node::Kind::String, start, end);
    n.text = std::move(text);
    Add(std::move(n));
  }
  void Begin(Node::Kind kind, std::size_t start) {
    if (skipped_ > 0 || dropNext_ || frames_.size() >= Deepest()) {
      if (skipped_++ == 0) {
        skipStart_ = start;
        skipKind_ = kind;
      }
      return;
    }
    Frame& f = frames_.emplace_back();
    f.node.kind = kind;
    f.start = start;
  }
  void Key(std::string& text) {
    if (skipped_ > 0) return;
    if (frames_.size() == 1 && !limits_.members.empty() && !Wanted(text)) {
      dropNext_ = true;
      return;
    }
    frames_.back().key = std::move(text);
  }
  void Colon() {}
  void Comma() {}
  void End(Node::Kind, std::size_t end) {
    if (skipped_ > 0) {
      if (--skipped_ > 0) return;
      if (dropNext_) {
        dropNext_ = false;
        return;
      }
      Node n;
      n.kind = skipKind_;
      n.raw = src_.substr(skipStart_, end - skipStart_);
      Add(std::move(n));
      return;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    f.node.raw = src_.substr(f.start, end - f.start);
    Add(std::move(f.node));
  }

  // The first number beyond the range of a double, when the limits refuse
  // such numbers.
  const std::optional<Error>& NumberError() const { return numberError_; }
  Node Take() { return std::move(result_); }

 private:
  struct Frame {
    Node node;
    std::string key;  // the name of the member being read
    std::size_t start = 0;
  };

  std::size_t Deepest() const { return static_cast<std::size_t>(std::max(limits_.depth, 0)); }

  bool Wanted(std::string_view name) const {
    return std::ranges::any_of(limits_.members,
                               [name](std::string_view m) { return EqualFold(m, name); });
  }

  // A scalar gets no node inside a skipped container, nor as a dropped
  // member (which ends with it).
  bool SkipScalar() {
    if (skipped_ > 0) return true;
    if (!dropNext_) return false;
    dropNext_ = false;
    return true;
  }

  Node Scalar(Node::Kind kind, std::size_t start, std::size_t end) const {
    Node n;
    n.kind = kind;
    n.raw = src_.substr(start, end - start);
    return n;
  }

  void Add(Node&& n) {
    if (frames_.empty()) {
      result_ = std::move(n);
      return;
    }
    Frame& parent = frames_.back();
    if (parent.node.kind == Node::Kind::Array) {
      parent.node.items.push_back(std::move(n));
    } else {
      parent.node.members.push_back(Member{std::move(parent.key), std::move(n)});
    }
  }

  std::string_view src_;
  const ParseLimits& limits_;
  std::vector<Frame> frames_;
  Node result_;
  std::size_t skipped_ = 0;  // open containers of the value being skipped
  std::size_t skipStart_ = 0;
  Node::Kind skipKind_ = Node::Kind::Null;
  bool dropNext_ = false;  // the next value of the root is a member that is not wanted
  std::optional<Error> numberError_;
};

// Writes what is read without insignificant white space, strings re-escaped
// by the writer's rules and numbers as written.
class CompactSink {
 public:
  explicit CompactSink(std::string& out) : out_(out) {}

  void Null(std::size_t, std::size_t) { out_ += "null"; }
  void Bool(bool b, std::size_t, std::size_t) { out_ += b ? "true" : "false"; }
  void Number(std::string_view literal) { out_ += literal; }
  void String(std::string& text, std::size_t, std::size_t) { AppendString(out_, text); }
  void Begin(Node::Kind kind, std::size_t) { out_ += kind == Node::Kind::Object ? '{' : '['; }
  void Key(std::string& text) { AppendString(out_, text); }
  void Colon() { out_ += ':'; }
  void Comma() { out_ += ','; }
  void End(Node::Kind kind, std::size_t) { out_ += kind == Node::Kind::Object ? '}' : ']'; }
  static bool KeepsText() { return true; }

 private:
  std::string& out_;
};

// Hands each element of the root array to a callback, as a span of the
// source, and keeps nothing. After the callback's first error it only reads
// on.
class ElementSink {
 public:
  using Each = std::function<Result<void>(std::string_view)>;
  ElementSink(std::string_view src, const Each& each) : src_(src), each_(each) {}

  static bool KeepsText() { return false; }
  void Null(std::size_t start, std::size_t end) { Scalar(start, end); }
  void Bool(bool, std::size_t start, std::size_t end) { Scalar(start, end); }
  void Number(std::string_view literal) {
    const auto start = static_cast<std::size_t>(literal.data() - src_.data());
    Scalar(start, start + literal.size());
  }
  void String(std::string&, std::size_t start, std::size_t end) { Scalar(start, end); }
  void Begin(Node::Kind, std::size_t start) {
    if (open_++ == 1) elementStart_ = start;
  }
  void Key(std::string&) {}
  void Colon() {}
  void Comma() {}
  void End(Node::Kind, std::size_t end) {
    if (--open_ == 1) Emit(elementStart_, end);
  }

  std::size_t Count() const { return count_; }
  const std::optional<Error>& EachError() const { return error_; }

 private:
  void Scalar(std::size_t start, std::size_t end) {
    if (open_ == 1) Emit(start, end);
  }
  void Emit(std::size_t start, std::size_t end) {
    ++count_;
    if (error_ || !each_) return;
    if (auto r = each_(src_.substr(start, end - start)); !r) error_ = r.error();
  }

  std::string_view src_;
  const Each& each_;
  std::size_t open_ = 0;  // containers open around the current value, the root's included
  std::size_t elementStart_ = 0;
  std::size_t count_ = 0;
  std::optional<Error> error_;
};

// Hands what is read on to json::Events.
class EventsSink {
 public:
  explicit EventsSink(Events& events) : events_(events) {}

  static bool KeepsText() { return true; }
  void Null(std::size_t, std::size_t) { events_.Null(); }
  void Bool(bool b, std::size_t, std::size_t) { events_.Bool(b); }
  void Number(std::string_view literal) { events_.Number(literal); }
  void String(std::string& text, std::size_t, std::size_t) { events_.String(text); }
  void Begin(Node::Kind kind, std::size_t) {
    if (kind == Node::Kind::Object) {
      events_.BeginObject();
    } else {
      events_.BeginArray();
    }
  }
  void Key(std::string& text) { events_.Key(text); }
  void Colon() {}
  void Comma() {}
  void End(Node::Kind kind, std::size_t) {
    if (kind == Node::Kind::Object) {
      events_.EndObject();
    } else {
      events_.EndArray();
    }
  }

 private:
  Events& events_;
};

Result<Node> ParseTree(std::string_view text, bool whole, const ParseLimits& limits) {
  TreeSink sink(text, limits);
  std::vector<Node::Kind> stack;
  std::string scratch;
  Parser<TreeSink> parser(text, sink, stack, scratch);
  if (auto r = parser.ReadValue(); !r) return std::unexpected(r.error());
  if (whole) {
    parser.SkipSpace();
    if (parser.Pos() < text.size()) return parser.Invalid("after top-level value");
  }
  if (sink.NumberError()) return Fail(*sink.NumberError());
  return sink.Take();
}

std::unexpected<Error> TypeError(const Node& n, std::string_view into) {
  return Fail(std::string("json: cannot decode ") + KindName(n.kind) + " into " +
              std::string(into));
}

std::string FieldName(std::string_view name) { return " field " + Quote(name); }

// Converts `root` without recursion: each container is made with room for
// its children, which wait in a list with the place each goes to. Within an
// object a repeated name takes the last value; earlier ones are converted
// all the same (an out-of-range number in them is an error) and dropped.
Result<Value> ToValueTree(const Node& root) {
  struct Pending {
    const Node* from;
    Value* to;
    int depth;
  };
  Value result;
  std::vector<Pending> pending{{&root, &result, 0}};
  std::deque<Value> dropped;  // the places of overridden members; never moves its elements
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    if (p.depth > kMaxDepth) return Fail("json: nesting too deep");
    const Node& n = *p.from;
    switch (n.kind) {
      case Node::Kind::Null:
        *p.to = Value();
        break;
      case Node::Kind::Bool:
        *p.to = Value(n.boolean);
        break;
      case Node::Kind::Number: {
        auto d = ToDouble(n);
        if (!d) return std::unexpected(d.error());
        *p.to = Value(*d);
        break;
      }
      case Node::Kind::String:
        *p.to = Value(n.text);
        break;
      case Node::Kind::Array: {
        *p.to = Value(Array(n.items.size()));
        Array& items = *p.to->get_if<Array>();
        for (std::size_t i = 0; i < n.items.size(); ++i) {
          pending.push_back({&n.items[i], &items[i], p.depth + 1});
        }
        break;
      }
      case Node::Kind::Object: {
        *p.to = Value(Object());
        Object& members = *p.to->get_if<Object>();
        for (const auto& member : std::ranges::reverse_view(n.members)) {
          auto [it, last] = members.try_emplace(member.name);
          pending.push_back(
              {&member.value, last ? &it->second : &dropped.emplace_back(), p.depth + 1});
        }
        break;
      }
    }
  }
  return result;
}

const Field* MatchField(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  for (const Field& f : fields) {
    if (EqualFold(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

// ---- Values and trees without recursion ------------------------------------

Value::Value(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const auto* a = from->get_if<Array>()) {
      to->data_ = Array(a->size());
      Array& items = *to->get_if<Array>();
      for (std::size_t i = 0; i < a->size(); ++i) pending.emplace_back(&(*a)[i], &items[i]);
    } else if (const auto* o = from->get_if<Object>()) {
      to->data_ = Object();
      Object& members = *to->get_if<Object>();
      for (const auto& [key, member] : *o) {
        pending.emplace_back(&member, &members.emplace_hint(members.end(), key, Value())->second);
      }
    } else {
      to->data_ = from->data_;  // a scalar
    }
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Moves every descendant into a flat list before it is destroyed, so that
// each one is destroyed without children of its own.
Value::~Value() {
  std::vector<Value> pending;
  const auto takeChildren = [&pending](Value& v) {
    if (auto* a = v.get_if<Array>()) {
      for (Value& item : *a) pending.push_back(std::move(item));
      a->clear();
    } else if (auto* o = v.get_if<Object>()) {
      for (auto& [key, member] : *o) pending.push_back(std::move(member));
      o->clear();
    }
  };
  const bool leaf = !get_if<Array>() && !get_if<Object>();
  if (leaf) return;
  takeChildren(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    takeChildren(v);
  }
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->data_.index() != y->data_.index()) return false;
    if (const auto* xa = x->get_if<Array>()) {
      const Array& ya = *y->get_if<Array>();
      if (xa->size() != ya.size()) return false;
      for (std::size_t i = 0; i < xa->size(); ++i) pending.emplace_back(&(*xa)[i], &ya[i]);
    } else if (const auto* xo = x->get_if<Object>()) {
      const Object& yo = *y->get_if<Object>();
      if (xo->size() != yo.size()) return false;
      for (auto i = xo->begin(), j = yo.begin(); i != xo->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.emplace_back(&i->second, &j->second);
      }
    } else if (!(x->data_ == y->data_)) {
      return false;  // scalars
    }
  }
  return true;
}

Node::Node(const Node& other) {
  std::vector<std::pair<const Node*, Node*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    to->kind = from->kind;
    to->raw = from->raw;
    to->boolean = from->boolean;
    to->text = from->text;
    to->items.resize(from->items.size());
    to->members.resize(from->members.size());
    for (std::size_t i = 0; i < from->items.size(); ++i) {
      pending.emplace_back(&from->items[i], &to->items[i]);
    }
    for (std::size_t i = 0; i < from->members.size(); ++i) {
      to->members[i].name = from->members[i].name;
      pending.emplace_back(&from->members[i].value, &to->members[i].value);
    }
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

// As ~Value: descendants are destroyed one by one from a flat list.
Node::~Node() {
  if (items.empty() && members.empty()) return;
  std::vector<Node> pending;
  const auto takeChildren = [&pending](Node& n) {
    for (Node& item : n.items) pending.push_back(std::move(item));
    for (Member& m : n.members) pending.push_back(std::move(m.value));
    n.items.clear();
    n.members.clear();
  };
  takeChildren(*this);
  while (!pending.empty()) {
    Node n = std::move(pending.back());
    pending.pop_back();
    takeChildren(n);
  }
}

// ---- Writing --------------------------------------------------------------

Result<std::string> Marshal(const Value& v) {
  std::string out;
  if (auto r = AppendValue(out, v); !r) return std::unexpected(r.error());
  return out;
}

Result<void> AppendValue(std::string& out, const Value& v) {
  const std::size_t mark = out.size();
  auto r = AppendTree(out, v);
  if (!r) out.resize(mark);
  return r;
}

Result<void> AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) return Fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  AppendFiniteNumber(out, v);
  return {};
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t run = i;
    while (i < s.size() && IsPlainStringByte(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.substr(run, i - run));
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const utf8::Rune r = utf8::Decode(s, i);
      if (!r.valid) {
        out += "\\ufffd";
      } else if (r.cp == 0x2028 || r.cp == 0x2029) {
        AppendUnicodeEscape(out, r.cp);
      } else {
        out.append(s.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        AppendUnicodeEscape(out, c);
        break;  // other controls, <, >, &
    }
    ++i;
  }
  out += '"';
}

Result<void> AppendCompact(std::string& out, std::string_view raw) {
  const std::size_t mark = out.size();
  CompactSink sink(out);
  std::vector<Node::Kind> stack;
  std::string text;
  Parser<CompactSink> parser(raw, sink, stack, text);
  auto r = parser.ReadValue();
  if (r) {
    parser.SkipSpace();
    if (parser.Pos() < raw.size()) r = parser.Invalid("after top-level value");
  }
  if (!r) out.resize(mark);
  return r;
}

// ---- Reading --------------------------------------------------------------

Result<Node> Parse(std::string_view text) { return ParseTree(text, true, ParseLimits{}); }

Result<Node> Parse(std::string_view text, const ParseLimits& limits) {
  return ParseTree(text, true, limits);
}

Result<Node> ParseFirst(std::string_view text) { return ParseTree(text, false, ParseLimits{}); }

Result<std::size_t> ForEachElement(
    std::string_view array, const std::function<Result<void>(std::string_view element)>& each) {
  const std::size_t first = array.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || array[first] != '[') {
    return Fail("json: ForEachElement of a text that is not an array");
  }
  ElementSink sink(array, each);
  std::vector<Node::Kind> stack;
  std::string text;
  Parser<ElementSink> parser(array, sink, stack, text);
  if (auto r = parser.ReadValue(); !r) return std::unexpected(r.error());
  parser.SkipSpace();
  if (parser.Pos() < array.size()) return parser.Invalid("after top-level value");
  if (sink.EachError()) return Fail(*sink.EachError());
  return sink.Count();
}

Result<void> EventReader::ReadFirst(std::string_view text, Events& events) {
  EventsSink sink(events);
  Parser<EventsSink> parser(text, sink, stack_, text_);
  return parser.ReadValue();
}

Result<double> ToDouble(const Node& n) {
  if (n.kind != Node::Kind::Number) return TypeError(n, "number");
  if (!IsNumberLiteral(n.text)) return Fail("json: invalid number literal " + Quote(n.text));
  const std::optional<double> d = ParseFloatLiteral(n.text);
  if (!d) return Fail("json: number " + n.text + " out of range");
  return *d;
}

Result<std::int64_t> ToInt64(const Node& n) {
  if (n.kind != Node::Kind::Number) return TypeError(n, "integer");
  if (!IsNumberLiteral(n.text)) return Fail("json: invalid number literal " + Quote(n.text));
  if (n.text.find_first_of(".eE") != std::string::npos) {
    return Fail("json: number " + n.text + " is not an integer");
  }
  std::int64_t v = 0;
  const char* end = n.text.data() + n.text.size();
  const auto [ptr, ec] = std::from_chars(n.text.data(), end, v);
  if (ec != std::errc() || ptr != end)
    return Fail("json: number " + n.text + " out of range for int64");
  return v;
}

Result<Value> ToValue(const Node& n) { return ToValueTree(n); }

Result<void> DecodeRecord(const Node& n, std::span<const Field> fields) {
  if (n.kind == Node::Kind::Null) return {};
  if (n.kind != Node::Kind::Object) return TypeError(n, "object");
  std::optional<Error> first;
  for (const auto& [name, member] : n.members) {
    const Field* field = MatchField(fields, name);
    if (field == nullptr || !field->set) continue;
    if (auto r = field->set(member); !r && !first) first = r.error();
  }
  if (first) return Fail(std::move(*first));
  return {};
}

Field StringField(std::string_view name, std::string& target) {
  return {name, [name, &target](const Node& n) -> Result<void> {
            if (n.kind == Node::Kind::Null) return {};
            if (n.kind != Node::Kind::String) return TypeError(n, "string" + FieldName(name));
            target = n.text;
            return {};
          }};
}

Field Int64Field(std::string_view name, std::int64_t& target) {
  return {name, [name, &target](const Node& n) -> Result<void> {
            if (n.kind == Node::Kind::Null) return {};
            if (n.kind != Node::Kind::Number) return TypeError(n, "number" + FieldName(name));
            auto v = ToInt64(n);
            if (!v) return Fail(v.error().message() + " in" + FieldName(name));
            target = *v;
            return {};
          }};
}

Field RawField(std::string_view name, std::string& target) {
  return {name, [&target](const Node& n) -> Result<void> {
            target = std::string(n.raw);
            return {};
          }};
}

Field StringListField(std::string_view name, std::vector<std::string>& target) {
  return {name, [name, &target](const Node& n) -> Result<void> {
            if (n.kind == Node::Kind::Null) {
              target.clear();
              return {};
            }
            if (n.kind != Node::Kind::Array) return TypeError(n, "string list" + FieldName(name));
            std::vector<std::string> list;
            list.reserve(n.items.size());
            for (const Node& item : n.items) {
              if (item.kind == Node::Kind::Null) {
                list.emplace_back();  // null leaves the element empty
              } else if (item.kind == Node::Kind::String) {
                list.push_back(item.text);
              } else {
                return TypeError(item, "string list" + FieldName(name));
              }
            }
            target = std::move(list);
            return {};
          }};
}

Field ObjectField(std::string_view name, Object& target) {
  return {name, [name, &target](const Node& n) -> Result<void> {
            if (n.kind == Node::Kind::Null) {
              target.clear();
              return {};
            }
            if (n.kind != Node::Kind::Object) return TypeError(n, "object" + FieldName(name));
            auto value = ToValueTree(n);
            if (!value) return std::unexpected(value.error());
            Object& members = *value->get_if<Object>();
            for (auto& [key, member] : members) target.insert_or_assign(key, std::move(member));
            return {};
          }};
}

}  // namespace driversdk::json

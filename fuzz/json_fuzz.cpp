// The JSON codec on arbitrary bytes: whole-text and first-value reading, the
// compact writer, and the generic values' round trip through the writer.
//
// Properties:
// - every node's raw text lies inside its parent's (the root's inside the
//   input), reads back by itself as the same kind with the same raw text, and
//   is spelled as its kind says; decoded texts are well-formed UTF-8;
// - the first value starts at the input's first non-blank byte; the whole
//   text reads exactly when the first value does and only blanks follow it,
//   and then both have the same raw text, the input without its blanks;
// - AppendCompact succeeds exactly when Parse does, appends nothing when it
//   fails, and what it writes is compact already and means the same value;
// - ToValue fails only for a number beyond the range of a double; a value
//   written by Marshal reads back as an equal value and is written again
//   byte for byte;
// - a finite double (taken from the input's first bytes as well as from every
//   number read) is written in the promised form and reads back bit for bit;
// - Parse with limits fails exactly as Parse, with its error; it builds
//   Parse's tree cut at the depth, keeps exactly the named root members, and
//   with numbers as doubles fails exactly where ToValue of the whole tree
//   does; ForEachElement hands over every element's raw text, or fails as
//   Parse.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "driversdk/json.hpp"
#include "driversdk/text.hpp"
#include "support/check.hpp"
#include "support/text.hpp"

namespace json = driversdk::json;

namespace {

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool SameView(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

// A finite double is written as a JSON number without exponent, except for
// magnitudes below 1e-6 (zero excluded), and reads back bit for bit.
void CheckNumberText(double d) {
  std::string out;
  auto written = json::AppendNumber(out, d);
  if (!std::isfinite(d)) {
    FUZZ_CHECK(!written && out.empty(), "NaN and infinities are refused and write nothing");
    return;
  }
  FUZZ_CHECK(written.has_value(), "a finite double is written");
  const bool exponent = out.find_first_of("eE") != std::string::npos;
  FUZZ_CHECK(exponent == (d != 0 && std::fabs(d) < 1e-6),
             "an exponent exactly for magnitudes below 1e-6");
  FUZZ_CHECK(out.find('+') == std::string::npos, "no plus sign anywhere");
  auto node = json::Parse(out);
  FUZZ_CHECK(node && node->kind == json::Node::Kind::Number && node->raw == out,
             "a written number reads back as one number literal");
  auto back = json::ToDouble(*node);
  FUZZ_CHECK(back && SameBits(*back, d), "a written number reads back bit for bit");
}

// Checks one node; `outer` is the text it must lie in. Returns whether it is
// a number beyond the range of a double; pushes its children onto `pending`.
struct PendingNode {
  const json::Node* node;
  std::string_view outer;
  int depth;
};

bool CheckOneNode(const json::Node& n, std::string_view outer, int depth,
                  std::vector<PendingNode>& pending) {
  using Kind = json::Node::Kind;
  FUZZ_CHECK(depth <= json::kMaxDepth, "nesting stays within kMaxDepth");
  FUZZ_CHECK(!n.raw.empty() && fuzz::Inside(n.raw, outer), "a raw text lies inside its parent's");

  // Reading every container again would cost depth times the input, so
  // deep ones are left to the reading of their ancestors.
  const bool container = n.kind == json::Node::Kind::Array || n.kind == json::Node::Kind::Object;
  if (!container || depth < 8) {
    auto again = json::Parse(n.raw);
    FUZZ_CHECK(again && again->kind == n.kind && again->raw == n.raw,
               "a node's raw text reads back as the same kind, whole");
  }

  bool outOfRange = false;
  switch (n.kind) {
    case Kind::Null:
      FUZZ_CHECK(n.raw == "null", "null is spelled null");
      break;
    case Kind::Bool:
      FUZZ_CHECK(n.raw == (n.boolean ? "true" : "false"), "a boolean is spelled as its value");
      break;
    case Kind::Number: {
      FUZZ_CHECK(n.text == n.raw, "a number keeps its literal");
      auto d = json::ToDouble(n);
      if (d) {
        FUZZ_CHECK(std::isfinite(*d), "a converted number is finite");
        CheckNumberText(*d);
      } else {
        outOfRange = true;
      }
      if (auto i = json::ToInt64(n)) {
        FUZZ_CHECK(n.text.find_first_of(".eE") == std::string::npos,
                   "only integer literals convert to int64");
        FUZZ_CHECK(d && static_cast<double>(*i) == *d, "int64 and double agree");
      }
      break;
    }
    case Kind::String:
      FUZZ_CHECK(n.raw.size() >= 2 && n.raw.front() == '"' && n.raw.back() == '"',
                 "a string's raw text is quoted");
      FUZZ_CHECK(fuzz::IsValidUtf8(n.text), "a decoded string is well-formed UTF-8");
      break;
    case Kind::Array:
    case Kind::Object: {
      const bool object = n.kind == Kind::Object;
      FUZZ_CHECK(n.raw.front() == (object ? '{' : '[') && n.raw.back() == (object ? '}' : ']'),
                 "a container's raw text is bracketed");
      FUZZ_CHECK(object ? n.items.empty() : n.members.empty(), "a container holds one kind");
      const char* last = n.raw.data();
      auto child = [&](const json::Node& c) {
        FUZZ_CHECK(c.raw.data() > last, "children follow one another in source order");
        last = c.raw.data() + c.raw.size();
        pending.push_back({&c, n.raw, depth + 1});
      };
      for (const json::Node& item : n.items) child(item);
      for (const json::Member& m : n.members) {
        FUZZ_CHECK(fuzz::IsValidUtf8(m.name), "a member name is well-formed UTF-8");
        child(m.value);
      }
      break;
    }
  }
  if (n.kind != Kind::Array && n.kind != Kind::Object) {
    FUZZ_CHECK(n.items.empty() && n.members.empty(), "a scalar has no children");
  }
  return outOfRange;
}

// Checks a node and everything below it, without recursion (inputs may nest
// kMaxDepth deep). Returns whether a number below it is beyond the range of
// a double.
bool CheckNode(const json::Node& root, std::string_view outer) {
  bool outOfRange = false;
  std::vector<PendingNode> pending{{&root, outer, 0}};
  while (!pending.empty()) {
    const PendingNode p = pending.back();
    pending.pop_back();
    if (CheckOneNode(*p.node, p.outer, p.depth, pending)) outOfRange = true;
  }
  return outOfRange;
}

// ToValue, then Marshal and back.
void CheckValueRoundTrip(const json::Node& n, bool outOfRange) {
  auto v = json::ToValue(n);
  FUZZ_CHECK(v.has_value() != outOfRange, "ToValue fails exactly for a number out of range");
  if (!v) return;
  auto text = json::Marshal(*v);
  FUZZ_CHECK(text.has_value(), "a value read from JSON can be written");
  auto node = json::Parse(*text);
  FUZZ_CHECK(node.has_value(), "what Marshal writes reads back");
  auto back = json::ToValue(*node);
  FUZZ_CHECK(back && *back == *v, "what Marshal writes reads back as an equal value");
  auto again = json::Marshal(*back);
  FUZZ_CHECK(again && *again == *text, "writing the value read back gives the same bytes");
  std::string compact;
  FUZZ_CHECK(json::AppendCompact(compact, *text) && compact == *text,
             "what Marshal writes is compact already");
}

void CheckCompact(std::string_view text, const driversdk::Result<json::Node>& whole) {
  std::string out = "#";
  auto written = json::AppendCompact(out, text);
  FUZZ_CHECK(written.has_value() == whole.has_value(), "AppendCompact succeeds exactly as Parse");
  if (!written) {
    FUZZ_CHECK(out == "#", "a failed AppendCompact appends nothing");
    FUZZ_CHECK(!written.error().message().empty(), "a failure says why");
    return;
  }
  const std::string compact = out.substr(1);
  std::string again;
  FUZZ_CHECK(json::AppendCompact(again, compact) && again == compact,
             "compact output stays as it is");
  auto node = json::Parse(compact);
  FUZZ_CHECK(node.has_value(), "compact output reads back");
  auto a = json::ToValue(*whole);
  auto b = json::ToValue(*node);
  FUZZ_CHECK(a.has_value() == b.has_value(), "compact output converts as the input does");
  if (a) FUZZ_CHECK(*a == *b, "compact output means the same value");
}

// `cut` is `full` down to `levels` more levels: the same kinds, raw texts
// and decoded texts, and below that no children at all.
bool SameCut(const json::Node& cut, const json::Node& full, int levels) {
  if (cut.kind != full.kind || !SameView(cut.raw, full.raw) || cut.text != full.text ||
      cut.boolean != full.boolean) {
    return false;
  }
  if (levels == 0) return cut.items.empty() && cut.members.empty();
  if (cut.items.size() != full.items.size() || cut.members.size() != full.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < full.items.size(); ++i) {
    if (!SameCut(cut.items[i], full.items[i], levels - 1)) return false;
  }
  for (std::size_t i = 0; i < full.members.size(); ++i) {
    if (cut.members[i].name != full.members[i].name ||
        !SameCut(cut.members[i].value, full.members[i].value, levels - 1)) {
      return false;
    }
  }
  return true;
}

bool SameError(const driversdk::Result<json::Node>& a, const driversdk::Result<json::Node>& b) {
  return !a && !b && a.error().message() == b.error().message();
}

// Reading part of the tree: it fails exactly as Parse, and what it builds is
// Parse's tree cut at the depth, or with the root's unnamed members left out;
// the elements of an array are walked as Parse reads them.
void CheckLimits(std::string_view text, const driversdk::Result<json::Node>& whole) {
  // One depth per input (each costs a reading), the shallow ones where the
  // cut shows.
  const int depth = static_cast<int>(text.size() % 3);
  auto cut = json::Parse(text, {.depth = depth});
  FUZZ_CHECK(cut.has_value() == whole.has_value(), "a cut tree reads exactly as Parse");
  if (!whole) {
    FUZZ_CHECK(SameError(cut, whole), "a cut tree fails with Parse's error");
  } else {
    FUZZ_CHECK(SameCut(*cut, *whole, depth), "a cut tree is Parse's tree down to its depth");
  }

  auto checked = json::Parse(text, {.depth = 0, .numbersAsDoubles = true});
  FUZZ_CHECK(checked.has_value() == (whole && json::ToValue(*whole).has_value()),
             "numbers as doubles fail exactly where ToValue of the whole tree fails");

  const std::string_view names[] = {"a", "messages"};
  auto chosen = json::Parse(text, {.depth = 1, .members = names});
  FUZZ_CHECK(chosen.has_value() == whole.has_value(), "chosen members read exactly as Parse");
  if (whole && whole->kind == json::Node::Kind::Object) {
    std::size_t next = 0;
    for (const json::Member& m : whole->members) {
      if (!driversdk::EqualFold(m.name, "a") && !driversdk::EqualFold(m.name, "messages")) continue;
      FUZZ_CHECK(next < chosen->members.size() && chosen->members[next].name == m.name &&
                     SameCut(chosen->members[next].value, m.value, 0),
                 "the named members are kept, in order, and no others");
      ++next;
    }
    FUZZ_CHECK(next == chosen->members.size(), "no unnamed member is kept");
  }

  const std::string_view lead = fuzz::TrimJsonSpace(text);
  if (lead.empty() || lead.front() != '[') return;
  std::vector<std::string_view> elements;
  auto walked =
      json::ForEachElement(text, [&elements](std::string_view e) -> driversdk::Result<void> {
        elements.push_back(e);
        return {};
      });
  FUZZ_CHECK(walked.has_value() == whole.has_value(), "an array is walked exactly as it reads");
  if (!whole) {
    FUZZ_CHECK(walked.error().message() == whole.error().message(),
               "a walk fails with Parse's error");
    return;
  }
  FUZZ_CHECK(*walked == whole->items.size() && elements.size() == whole->items.size(),
             "a walk counts every element");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    FUZZ_CHECK(SameView(elements[i], whole->items[i].raw), "a walk hands each element's raw text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    CheckNumberText(d);
  }

  auto whole = json::Parse(text);
  auto first = json::ParseFirst(text);
  std::string_view lead = text;
  while (!lead.empty() && fuzz::IsJsonSpace(lead.front())) lead.remove_prefix(1);

  if (!first) {
    FUZZ_CHECK(!whole, "a whole text always has a first value");
    FUZZ_CHECK(!first.error().message().empty(), "a failure says why");
  } else {
    FUZZ_CHECK(first->raw.data() == lead.data(), "the first value starts at the first non-blank");
    const bool outOfRange = CheckNode(*first, text);
    const std::string_view rest = lead.substr(first->raw.size());
    FUZZ_CHECK(whole.has_value() == fuzz::TrimJsonSpace(rest).empty(),
               "the whole text reads exactly when only blanks follow the first value");
    if (whole) {
      FUZZ_CHECK(SameView(whole->raw, first->raw), "both readings give the same raw text");
      FUZZ_CHECK(whole->raw == fuzz::TrimJsonSpace(text), "the raw text is the input unblanked");
    }
    CheckValueRoundTrip(*first, outOfRange);
  }
  CheckCompact(text, whole);
  CheckLimits(text, whole);
  return 0;
}

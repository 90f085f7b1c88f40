#include "driversdk/text.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "hex.hpp"
#include "utf8.hpp"

namespace driversdk {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// ---- White space ----------------------------------------------------------

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ---- Simple case folding --------------------------------------------------

struct FoldRange {
  char32_t lo, hi;
  std::uint32_t stride;  // every stride-th code point from lo folds
  std::int32_t delta;    // folded = cp + delta
};

constexpr FoldRange kFoldRanges[] = {
#include "casefold_table.inc"
};

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  const auto* it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), c,
                                    [](char32_t v, const FoldRange& r) { return v < r.lo; });
  if (it == std::begin(kFoldRanges)) return c;
  const FoldRange& r = *(it - 1);
  if (c > r.hi || (c - r.lo) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

// ---- %q -------------------------------------------------------------------

struct PrintableRange {
  char32_t lo, hi;
};

constexpr PrintableRange kPrintableRanges[] = {
#include "printable_table.inc"
};

// Letters, marks, numbers, punctuation and symbols, and the ASCII space; %q
// escapes every other code point: controls, format characters, separators
// and other spaces, private use and unassigned code points.
bool IsPrintable(char32_t c) {
  const auto* it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), c,
                                    [](char32_t v, const PrintableRange& r) { return v < r.lo; });
  return it != std::begin(kPrintableRanges) && c <= (it - 1)->hi;
}

void AppendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// ---- Floating-point literals ----------------------------------------------

bool EqualsLower(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
         });
}

bool IsDigit(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
}

// Copies a run of digits from s[i] into `clean`, dropping the underscores
// that stand between two digits; `afterDigit` says whether what precedes the
// run counts as a digit (the 0x prefix does). Returns the number of digits,
// or -1 when an underscore is misplaced.
// The literal without sign, 0x and underscores, as ParseFloatLiteral builds
// it: never longer than the text it comes from, so it lives on the stack for
// the texts numbers are written in and on the heap only beyond that.
class CleanLiteral {
 public:
  explicit CleanLiteral(std::size_t most) {
    if (most > kInline) heap_.resize(most);
    data_ = most > kInline ? heap_.data() : inline_.data();
  }
  CleanLiteral(const CleanLiteral&) = delete;
  CleanLiteral& operator=(const CleanLiteral&) = delete;
  void Add(char c) { data_[size_++] = c; }
  const char* First() const { return data_; }
  const char* Last() const { return data_ + size_; }
  std::string Text() const { return {data_, size_}; }

 private:
  static constexpr std::size_t kInline = 64;
  std::array<char, kInline> inline_{};
  std::string heap_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

int TakeDigits(std::string_view s, std::size_t& i, bool hex, bool afterDigit, CleanLiteral& clean) {
  int digits = 0;
  bool underscore = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      clean.Add(s[i]);
      ++digits;
      afterDigit = true;
      underscore = false;
    } else if (s[i] == '_') {
      if (!afterDigit) return -1;
      afterDigit = false;
      underscore = true;
    } else {
      break;
    }
  }
  return underscore ? -1 : digits;
}

// from_chars reports both overflow and underflow as out of range; strtod
// tells them apart (it returns 0 or a denormal on underflow, infinity on
// overflow). The "C" locale keeps the decimal point a point.
std::optional<double> ParseOutOfRange(const std::string& literal) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
  const double d = strtod_l(literal.c_str(), nullptr, cLocale);
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // An end of ASCII other than white space, the common case, needs no
  // decoding.
  const auto plainEnd = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != ' ' && (b < '\t' || b > '\r');
  };
  while (!s.empty() && !plainEnd(s.front())) {
    const utf8::Rune r = utf8::Decode(s, 0);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty() && !plainEnd(s.back())) {
    const utf8::Rune r = utf8::DecodeLast(s);
    if (!r.valid || !IsSpace(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (SimpleFold(ca) != SimpleFold(cb)) return false;
      ++i, ++j;
      continue;
    }
    const utf8::Rune ra = utf8::Decode(a, i);
    const utf8::Rune rb = utf8::Decode(b, j);
    // Bytes that are not UTF-8 match only the same byte.
    if (!ra.valid || !rb.valid) {
      if (ra.valid || rb.valid || ca != cb) return false;
    } else if (ra.cp != rb.cp && SimpleFold(ra.cp) != SimpleFold(rb.cp)) {
      return false;
    }
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  const auto unreserved = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
  };
  std::size_t i = 0;
  while (i < s.size()) {
    // A run that stays as it is goes in one piece.
    std::size_t run = i;
    while (run < s.size() && unreserved(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    if (c == ' ') {
      out += '+';
    } else {
      const char escape[3] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF]};
      out.append(escape, 3);
    }
    i = run + 1;
  }
}

namespace {

std::string Unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plusIsBlank && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view s) { return Unescape(s, false); }

std::string QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s, i);
    if (!r.valid) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp < 0x80) {
      switch (r.cp) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F) {
            AppendHexEscape(out, 'x', r.cp, 2);
          } else {
            out += static_cast<char>(r.cp);
          }
      }
    } else if (!IsPrintable(r.cp)) {
      if (r.cp < 0x10000) {
        AppendHexEscape(out, 'u', r.cp, 4);
      } else {
        AppendHexEscape(out, 'U', r.cp, 8);
      }
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

std::optional<double> ParseFloatLiteral(std::string_view s) {
  bool negative = false, hasSign = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    hasSign = true;
    s.remove_prefix(1);
  }
  if (EqualsLower(s, "inf") || EqualsLower(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualsLower(s, "nan")) {
    if (hasSign) return std::nullopt;  // nan takes no sign
    return std::numeric_limits<double>::quiet_NaN();
  }

  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  std::size_t i = hex ? 2 : 0;
  CleanLiteral clean(s.size());

  // Mantissa: digits with at most one point.
  const int before = TakeDigits(s, i, hex, hex, clean);
  if (before < 0) return std::nullopt;
  int after = 0;
  if (i < s.size() && s[i] == '.') {
    clean.Add('.');
    ++i;
    after = TakeDigits(s, i, hex, false, clean);
    if (after < 0) return std::nullopt;
  }
  if (before + after == 0) return std::nullopt;

  // Exponent: optional e for decimal, mandatory p for hexadecimal.
  const bool hasExponent =
      i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'));
  if (hex && !hasExponent) return std::nullopt;
  if (hasExponent) {
    clean.Add(hex ? 'p' : 'e');
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean.Add(s[i++]);
    if (TakeDigits(s, i, false, false, clean) <= 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const char* end = clean.Last();
  const auto [ptr, ec] = std::from_chars(clean.First(), end, value,
                                         hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    const auto d = ParseOutOfRange(hex ? "0x" + clean.Text() : clean.Text());
    if (!d) return std::nullopt;
    value = *d;
  } else if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace driversdk

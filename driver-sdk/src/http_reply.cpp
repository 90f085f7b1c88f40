#include "http_reply.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace driversdk::http_detail {

namespace {

constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// A body of stated length is given its whole room in one step once an
// eighth of it has arrived: a large body then costs about its own size (a
// body that grows by doubling holds twice its size for a moment), and a
// stated length that is a lie costs at most eight times what was sent.
constexpr std::uint64_t kReserveAhead = 8;

void SetStatus(HttpResponse& out, int code, std::string_view reason) {
  out.statusCode = code;
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, code);
  out.status.assign(digits, end);
  if (!reason.empty()) {
    out.status += ' ';
    out.status.append(reason);
  }
}

// What the plain form allows in a reason phrase and a field value: printable
// ASCII, blank and tab included.
bool IsPlainText(char c) { return c == '\t' || (c >= ' ' && c <= '~'); }

// Whether all eight bytes at `p` lie in ' '..'~', tested at once: a byte
// below ' ' borrows into its top bit in the first test, one above '~' (or
// with its top bit set) carries there in the second. A tab fails here and is
// then taken byte by byte.
bool EightPrintable(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t below = (w - kOnes * ' ') & ~w & kTops;
  const std::uint64_t above = ((w + kOnes * (0x7f - '~')) | w) & kTops;
  return (below | above) == 0;
}

// The first byte from `p` on that is not plain text (or `end`).
const char* SkipPlainText(const char* p, const char* end) {
  while (end - p >= 8 && EightPrintable(p)) p += 8;
  while (p != end && IsPlainText(*p)) ++p;
  return p;
}

// RFC 9110's tchar, by byte.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();

// A field name (a token: ASCII only) against a known one in lower case, of
// the same length. One copy serves every name.
[[gnu::noinline]] bool SameFieldName(const char* name, std::string_view known) {
  for (std::size_t i = 0; i < known.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != known[i]) return false;
  }
  return true;
}

// What a field name means to the plain form: the length, a field that
// changes how a reply is framed or whether its connection lives on (those
// are left to Beast's parser), or any other.
enum class FieldKind { Length, Framing, Other };

FieldKind KindOf(std::string_view name) {
  const auto is = [&](std::string_view known) { return SameFieldName(name.data(), known); };
  switch (name.size()) {
    case 7:
      return is("upgrade") ? FieldKind::Framing : FieldKind::Other;
    case 10:
      return is("connection") ? FieldKind::Framing : FieldKind::Other;
    case 14:
      return is("content-length") ? FieldKind::Length : FieldKind::Other;
    case 16:
      return is("proxy-connection") ? FieldKind::Framing : FieldKind::Other;
    case 17:
      return is("transfer-encoding") ? FieldKind::Framing : FieldKind::Other;
    default:
      return FieldKind::Other;
  }
}

// A Content-Length value of plain digits, few enough that no sum overflows,
// between optional blanks and tabs; nothing for any other value.
std::optional<std::uint64_t> PlainLength(std::string_view v) {
  const auto blank = [&](std::size_t i) { return i < v.size() && (v[i] == ' ' || v[i] == '\t'); };
  std::size_t i = 0;
  while (blank(i)) ++i;
  const std::size_t first = i;
  std::uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && i - first < 16; ++i) {
    n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
  }
  const std::size_t digits = i - first;
  while (blank(i)) ++i;
  if (digits == 0 || digits > 15 || i != v.size()) return std::nullopt;
  return n;
}

}  // namespace

bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

std::string_view TrimFieldValue(std::string_view v) {
  const std::size_t first = v.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(" \t") - first + 1);
}

// ---- Beast's parser -----------------------------------------------------------

ReplyParser::ReplyParser(HttpResponse& out) : out_(out) {
  // No limit on the body. (Beast 1.74 compares a length with an empty limit
  // as "greater", so "none" would refuse every body: the largest value it is.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
  header_limit(kHeaderLimit);
  eager(true);
}

void ReplyParser::on_response_impl(int code, BeastText reason, int, BeastError&) {
  SetStatus(out_, code, std::string_view(reason.data(), reason.size()));
}

void ReplyParser::Append(BeastText piece) {
  std::string& body = out_.body;
  const std::uint64_t needed = std::uint64_t{body.size()} + piece.size();
  // The parser passes no more than the stated length, so the room reserved
  // here is the last the body needs.
  if (needed > body.capacity() && statedLength_ >= needed &&
      statedLength_ / kReserveAhead <= needed) {
    body.reserve(statedLength_);
  }
  body.append(piece.data(), piece.size());
}

void AddMissingReasonBlank(boost::beast::flat_buffer& buf) {
  const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
  const std::size_t eol = data.find("\r\n");
  if (eol != 12 || !data.starts_with("HTTP/") || data[8] != ' ') return;
  for (std::size_t i = 9; i < 12; ++i) {
    if (data[i] < '0' || data[i] > '9') return;
  }
  const std::string line = std::string(data.substr(0, 12)) + ' ';
  const std::string rest(data.substr(12));
  buf.consume(buf.size());
  auto out = buf.prepare(line.size() + rest.size());
  std::copy(line.begin(), line.end(), static_cast<char*>(out.data()));
  std::copy(rest.begin(), rest.end(), static_cast<char*>(out.data()) + line.size());
  buf.commit(line.size() + rest.size());
}

// ---- the plain reply --------------------------------------------------------------

bool ReadPlainReply(std::string_view data, HttpResponse& resp) {
  constexpr std::string_view kStart = "HTTP/1.1 200 ";
  if (!data.starts_with(kStart)) return false;
  const char* const end = data.data() + data.size();
  const char* at = data.data() + kStart.size();
  // A line's plain text up to its CRLF, which it must have; `at` then
  // follows it.
  const auto line = [end](const char*& p, std::string_view& text) {
    const char* const from = p;
    p = SkipPlainText(p, end);
    if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
    text = std::string_view(from, static_cast<std::size_t>(p - from));
    p += 2;
    return true;
  };
  std::string_view reason;
  if (!line(at, reason)) return false;

  std::optional<std::uint64_t> length;
  for (;;) {
    if (end - at >= 2 && at[0] == '\r' && at[1] == '\n') {
      at += 2;
      break;
    }
    const char* const nameAt = at;
    while (at != end && IsTokenChar(*at)) ++at;
    // No name (a folded line begins with a blank), or no colon right after it.
    if (at == nameAt || at == end || *at != ':') return false;
    const std::string_view name(nameAt, static_cast<std::size_t>(at - nameAt));
    ++at;
    std::string_view value;
    if (!line(at, value)) return false;
    switch (KindOf(name)) {
      case FieldKind::Length:
        if (length) return false;
        length = PlainLength(value);
        if (!length) return false;
        break;
      case FieldKind::Framing:
        return false;
      case FieldKind::Other:
        break;
    }
  }
  const auto headSize = static_cast<std::size_t>(at - data.data());
  if (headSize > kHeaderLimit || !length || data.size() - headSize != *length) return false;

  // The status text is the status line's own after "HTTP/1.1 ": "200",
  // then a blank and the reason phrase when it has one.
  resp.statusCode = 200;
  const std::size_t statusAt = kStart.size() - 4;
  resp.status.assign(data.data() + statusAt, reason.empty() ? 3 : 4 + reason.size());
  resp.body.assign(at, static_cast<std::size_t>(end - at));
  return true;
}

}  // namespace driversdk::http_detail

#include "http_reply.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "driversdk/text.hpp"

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

// The fields that change how a reply is framed or whether its connection
// lives on: the plain form has none of them, Beast's parser reads them.
bool IsFramingField(std::string_view name) {
  return EqualFold(name, "Connection") || EqualFold(name, "Proxy-Connection") ||
         EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Upgrade");
}

}  // namespace

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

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

void ReplyParser::on_response_impl(int code, string_view reason, int, error_code&) {
  SetStatus(out_, code, std::string_view(reason.data(), reason.size()));
}

void ReplyParser::Append(string_view piece) {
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
  std::size_t at = kStart.size();
  // A line's text up to its CRLF, which it must have; `at` then follows it.
  const auto line = [&](auto allowed, std::string_view& text) {
    const std::size_t from = at;
    while (at < data.size() && allowed(data[at])) ++at;
    if (data.substr(at, 2) != "\r\n") return false;
    text = data.substr(from, at - from);
    at += 2;
    return true;
  };
  std::string_view reason;
  if (!line(IsPlainText, reason)) return false;

  std::optional<std::uint64_t> length;
  for (;;) {
    if (data.substr(at, 2) == "\r\n") {
      at += 2;
      break;
    }
    const std::size_t nameAt = at;
    while (at < data.size() && IsTokenChar(data[at])) ++at;
    // No name (a folded line begins with a blank), or no colon right after it.
    if (at == nameAt || at == data.size() || data[at] != ':') return false;
    const std::string_view name = data.substr(nameAt, at - nameAt);
    ++at;
    std::string_view value;
    if (!line(IsPlainText, value)) return false;
    if (EqualFold(name, "Content-Length")) {
      value = TrimFieldValue(value);
      std::uint64_t n = 0;
      // Digits only, and few enough that no sum overflows.
      if (length || value.empty() || value.size() > 15 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
      }
      std::from_chars(value.data(), value.data() + value.size(), n);
      length = n;
    } else if (IsFramingField(name)) {
      return false;
    }
  }
  if (at > kHeaderLimit || !length || data.size() - at != *length) return false;

  // As SetStatus writes it, without the number's conversion.
  resp.statusCode = 200;
  resp.status.assign("200");
  if (!reason.empty()) {
    resp.status += ' ';
    resp.status.append(reason);
  }
  resp.body.assign(data.substr(at));
  return true;
}

}  // namespace driversdk::http_detail

/*
 * Cuts the text from left to right with string views: the scheme, the authority up to the path,
 * query or fragment, then userinfo, host and port within the authority, and the target last. Parts
 * are checked for allowed characters but not decoded, so percent-encoding stays as written. The
 * fields of `url` are filled on the way, so a late failure such as a bad port leaves earlier ones
 * already overwritten.
 */
#include "http_url.hpp"

#include <algorithm>
#include <charconv>

#include "driversdk/text.hpp"

namespace driversdk::http_detail {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// Bytes that never stand in a URL as sent: blanks and control characters.
bool IsForbidden(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as control characters
  // without the cast.
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// reg-name and IPv4 characters: unreserved, percent-encoded and sub-delims.
bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos ||
         static_cast<unsigned char>(c) >= 0x80;
}

Error Invalid(std::string_view why) { return Error("invalid URL: " + std::string(why)); }

// `s` in ASCII lower case equals `lower`.
bool EqualsLower(std::string_view s, std::string_view lower) {
  // The size check must come first: std::equal reads as many bytes of `lower` as `s` has.
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  Url url;
  if (auto ok = ParseUrl(text, url); !ok) return Fail(ok.error());
  return url;
}

Result<void> ParseUrl(std::string_view text, Url& url) {
  const std::size_t colon = text.find(':');
  // An empty text has no colon, so text[0] exists once it is read. "localhost:8080" passes here
  // with the scheme "localhost" and fails below as unsupported.
  if (colon == std::string_view::npos || colon == 0 || !IsAlpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), IsSchemeChar)) {
    return Fail(Invalid("no scheme"));
  }
  const std::string_view scheme = text.substr(0, colon);
  if (!EqualsLower(scheme, "http") && !EqualsLower(scheme, "https")) {
    return Fail("unsupported protocol scheme " + Quote(Lower(scheme)));
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail(Invalid("no host"));
  rest.remove_prefix(2);
  // Covers userinfo, path and query, which get no other character check: a CR or LF in the target
  // would break up the request line.
  if (std::any_of(rest.begin(), rest.end(), IsForbidden)) {
    return Fail(Invalid("blank or control character"));
  }

  url.tls = EqualsLower(scheme, "https");
  const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = rest.substr(authorityEnd);

  // The last '@' separates: "u:p@x@h" gives the userinfo "u:p@x" and the host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo.assign(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  } else {
    url.userinfo.clear();
  }
  url.authority.assign(authority);

  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Invalid("unclosed IPv6 address"));
    // For "[::1]:8080", `close` is 4, the host "::1" and the port "8080".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(Invalid("bad character after IPv6 address"));
      port = after.substr(1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                 c == '.';
        })) {
      return Fail(Invalid("bad IPv6 address"));
    }
  } else if (const std::size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    // An IPv6 address without brackets fails here: "::1" splits into "：" and "1", and ':' is no
    // host character.
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
    if (!std::all_of(host.begin(), host.end(), IsHostChar)) {
      return Fail(Invalid("bad character in host"));
    }
  } else if (!std::all_of(host.begin(), host.end(), IsHostChar)) {
    return Fail(Invalid("bad character in host"));
  }
  if (host.empty()) return Fail(Invalid("no host"));
  url.host.assign(host);

  url.port = url.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Comparing `end` refuses "80x", where from_chars stops after 80. The range is checked before
    // narrowing, which would turn 65536 into 0.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535 ||
        !IsDigit(port[0])) {
      return Fail(Invalid("bad port " + Quote(port)));
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  url.target.clear();
  if (tail.empty() || tail[0] == '?') url.target = "/";
  url.target += tail;
  return {};
}

}  // namespace driversdk::http_detail

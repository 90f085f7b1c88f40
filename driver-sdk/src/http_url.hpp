// Splitting an http or https URL into what a request needs: where to connect
// and what to send as the target and the Host field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"

namespace driversdk::http_detail {

struct Url {
  bool tls = false;        // https
  std::string host;        // a name or an address, without the brackets of IPv6
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string authority;   // host[:port] as written, for the Host field
  std::string target;      // path (at least "/") and query; the fragment is dropped
  std::string userinfo;    // as written (percent-encoded), empty when absent
};

// Fails with "invalid URL: ..." for a text that is no absolute URL with a
// host, and with "unsupported protocol scheme \"x\"" for a scheme other than
// http or https. Spaces and control characters are refused, not encoded.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);
// The same into `url`, whose texts keep their storage: parsing URLs no longer
// than those parsed into it before allocates nothing. On failure `url` holds
// no meaning.
[[nodiscard]] Result<void> ParseUrl(std::string_view text, Url& url);

}  // namespace driversdk::http_detail

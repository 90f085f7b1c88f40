// Reading an HTTP/1.1 reply into an HttpResponse: Beast's parser for every
// reply, and a short reader for the common one that is whole in the first
// read, which reads it as Beast's parser does in a fraction of that parser's
// code (an idle loop's lookup gets such a reply four times a second).
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string_view>

#include "driversdk/http_client.hpp"

namespace driversdk::http_detail {

// Beast's parser, keeping of the reply only what HttpResponse holds: the
// status line and the body (header fields are parsed and dropped). There is
// no limit on the body; the header may be 256 KiB.
class ReplyParser final : public boost::beast::http::basic_parser<false> {
 public:
  explicit ReplyParser(HttpResponse& out);
  int code() const { return out_.statusCode; }

 private:
  using BeastText = boost::beast::string_view;
  using BeastError = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, BeastText, BeastText, int, BeastError&) override {}
  void on_response_impl(int code, BeastText reason, int, BeastError&) override;
  void on_field_impl(boost::beast::http::field, BeastText, BeastText, BeastError&) override {}
  void on_header_impl(BeastError&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, BeastError&) override {
    statedLength_ = length.value_or(0);
  }
  std::size_t on_body_impl(BeastText body, BeastError&) override {
    Append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, BeastText, BeastError&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, BeastText body, BeastError&) override {
    Append(body);
    return body.size();
  }
  void on_finish_impl(BeastError&) override {}

  void Append(BeastText piece);

  HttpResponse& out_;
  std::uint64_t statedLength_ = 0;  // Content-Length; 0 when none was given
};

// A status line without a reason phrase ("HTTP/1.1 204") lacks the blank
// after the code that Beast's parser requires; one is added before the line
// is parsed. The status text then stays "204".
void AddMissingReasonBlank(boost::beast::flat_buffer& buf);

// A character of a token (a method, a field name): RFC 9110's tchar.
bool IsTokenChar(char c);

// A field value as it is meant: without the blanks and tabs around it.
std::string_view TrimFieldValue(std::string_view v);

// Reads `data` as one whole reply of the plainest form, or leaves `resp` as
// it is and returns false. The form: "HTTP/1.1 200 " and a reason phrase of
// printable ASCII; header fields "Name: value" of printable ASCII, none
// folded, none of Connection, Proxy-Connection, Transfer-Encoding or Upgrade;
// one Content-Length of digits; the body of that length; nothing after it.
// Such a reply reads as ReplyParser reads it (the same code, status text and
// body), and leaves the connection fit for the next request.
[[nodiscard]] bool ReadPlainReply(std::string_view data, HttpResponse& resp);

}  // namespace driversdk::http_detail

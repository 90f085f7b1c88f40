// The client's short reader of a plain reply against Beast's parser, on
// arbitrary bytes.
//
// Properties:
// - a reply that the short reader takes is one that Beast's parser reads
//   whole, with keep-alive and no byte left over, to the same status code,
//   status text and body;
// - a reply that it leaves is left untouched in the response.
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_reply.hpp"
#include "support/check.hpp"

using driversdk::HttpResponse;
namespace detail = driversdk::http_detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  HttpResponse plain;
  plain.status = "before";
  if (!detail::ReadPlainReply(raw, plain)) {
    FUZZ_CHECK(plain.statusCode == 0 && plain.status == "before" && plain.body.empty(),
               "a reply left to Beast's parser changed the response");
    return 0;
  }

  boost::beast::flat_buffer buf;
  auto space = buf.prepare(raw.size());
  raw.copy(static_cast<char*>(space.data()), raw.size());
  buf.commit(raw.size());
  detail::AddMissingReasonBlank(buf);
  HttpResponse beast;
  detail::ReplyParser parser(beast);
  boost::beast::error_code ec;
  buf.consume(parser.put(buf.data(), ec));
  FUZZ_CHECK(!ec && parser.is_done(), "Beast's parser does not read the reply whole");
  FUZZ_CHECK(parser.keep_alive() && buf.size() == 0,
             "Beast's parser would not keep the connection");
  FUZZ_CHECK(plain.statusCode == beast.statusCode, "status code differs");
  FUZZ_CHECK(plain.status == beast.status, "status text differs");
  FUZZ_CHECK(plain.body == beast.body, "body differs");
  return 0;
}

#include "http_reply.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace driversdk::http_detail {
namespace {

// What Beast's parser makes of `raw` given whole, as the client reads it.
struct BeastReading {
  bool done = false;      // one whole reply, no error
  bool reusable = false;  // keep-alive, and no byte left after it
  HttpResponse resp;
};

BeastReading ReadWithBeast(const std::string& raw) {
  BeastReading out;
  boost::beast::flat_buffer buf;
  auto space = buf.prepare(raw.size());
  raw.copy(static_cast<char*>(space.data()), raw.size());
  buf.commit(raw.size());
  AddMissingReasonBlank(buf);
  ReplyParser parser(out.resp);
  boost::beast::error_code ec;
  buf.consume(parser.put(buf.data(), ec));
  out.done = !ec && parser.is_done();
  out.reusable = out.done && parser.keep_alive() && buf.size() == 0;
  return out;
}

TEST(PlainReplyTest, ReadsAsBeastsParserReadsIt) {
  const std::vector<std::string> plain = {
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      // The core's own reply to a lookup.
      "HTTP/1.1 200 OK\r\nContent-Length: 17\r\nContent-Type: application/json\r\n"
      "Keep-Alive: timeout=60\r\n\r\n{\"id\":\"x\",\"a\":1}\n",
      "HTTP/1.1 200 OK\r\ncontent-length:\t 3 \t\r\nX-Empty:\r\n\r\nabc",
      "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200  All  is\twell \r\nContent-Length: 005\r\n\r\n12345",
      "HTTP/1.1 200 OK\r\nX-List: a, b;q=1 \"c\"\r\nContent-Length: 1\r\nServer: x/1\r\n\r\n{",
      // Long lines, read eight bytes at a time, with a tab and the ends of
      // printable ASCII among them.
      "HTTP/1.1 200 Fine ~ all the way through\r\nX-Long: 0123456789\tabcdefghij ~~~~~~~~!!!!\r\n"
      "Content-Length: 2\r\n\r\nok",
  };
  for (const std::string& raw : plain) {
    SCOPED_TRACE(raw);
    const BeastReading beast = ReadWithBeast(raw);
    ASSERT_TRUE(beast.done);
    HttpResponse resp;
    ASSERT_TRUE(ReadPlainReply(raw, resp));
    EXPECT_EQ(resp.statusCode, beast.resp.statusCode);
    EXPECT_EQ(resp.status, beast.resp.status);
    EXPECT_EQ(resp.body, beast.resp.body);
    EXPECT_TRUE(beast.reusable);
    EXPECT_FALSE(resp.bodyError.has_value());
  }
}

TEST(PlainReplyTest, LeavesEveryOtherReplyToBeastsParser) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::vector<std::string> others = {
      // Another status or version.
      "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 204 No Content\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
      // Fields that frame the reply or end the connection.
      ok + "Connection: close\r\nContent-Length: 0\r\n\r\n",
      ok + "connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
      ok + "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n",
      ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      ok + "Upgrade: h2c\r\nContent-Length: 0\r\n\r\n",
      // No length, or one that is not plain digits.
      ok + "\r\nabc",
      ok + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      ok + "Content-Length: 3, 3\r\n\r\nabc",
      ok + "Content-Length: +3\r\n\r\nabc",
      ok + "Content-Length:\r\n\r\n",
      ok + "Content-Length: 1234567890123456\r\n\r\n",
      // Not all here, or more than the reply.
      ok + "Content-Length: 5\r\n\r\nhel",
      ok + "Content-Length: 5\r\n",
      ok + "Content-Length: 2\r\n\r\nhiHTTP/1.1 200 OK\r\n",
      // Text beyond printable ASCII, folded lines, lines not ended by CRLF.
      "HTTP/1.1 200 \xc3\x9c\r\nContent-Length: 0\r\n\r\n",
      ok + "X-Name: \xc3\x9c\r\nContent-Length: 0\r\n\r\n",
      ok + "X-Folded: a\r\n b\r\nContent-Length: 0\r\n\r\n",
      ok + "Content-Length: 0\n\r\n",
      ok + "X-Bad : a\r\nContent-Length: 0\r\n\r\n",
      ok + ": a\r\nContent-Length: 0\r\n\r\n",
      ok + std::string("X-Nul: a\0b\r\nContent-Length: 0\r\n\r\n", 33),
      // The same deep in long lines, where eight bytes are tested at once.
      ok + "X-Long: 01234567\x7f"
           "89abcdefgh\r\nContent-Length: 0\r\n\r\n",
      ok + "X-Long: 0123456789abcdef\x1fgh\r\nContent-Length: 0\r\n\r\n",
      ok + "X-Long: 0123456789abc\xff"
           "defgh\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 200 A reason that is long\x80 enough\r\nContent-Length: 0\r\n\r\n",
  };
  for (const std::string& raw : others) {
    SCOPED_TRACE(raw);
    HttpResponse resp;
    resp.statusCode = 7;
    resp.status = "untouched";
    resp.body = "untouched";
    EXPECT_FALSE(ReadPlainReply(raw, resp));
    EXPECT_EQ(resp.statusCode, 7);
    EXPECT_EQ(resp.status, "untouched");
    EXPECT_EQ(resp.body, "untouched");
  }
}

}  // namespace
}  // namespace driversdk::http_detail

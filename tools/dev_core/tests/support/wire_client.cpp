#include "wire_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

#include "driversdk/text.hpp"

namespace testkit {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string WireReply::header(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (driversdk::EqualFold(key, name)) return value;
  }
  return {};
}

std::optional<WireReply> WireClient::Send(std::string_view method, std::string_view target,
                                          std::string_view body,
                                          std::string_view contentType) const {
  net::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  stream.expires_after(timeout_);
  stream.connect(net::ip::tcp::endpoint(net::ip::make_address_v4("127.0.0.1"),
                                        static_cast<unsigned short>(port_)),
                 ec);
  if (ec) return std::nullopt;

  bhttp::request<bhttp::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set(bhttp::field::connection, "close");
  if (!contentType.empty()) {
    req.set(bhttp::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  }
  req.body() = std::string(body);
  // Derives Content-Length from the method and body, so both must be set by now; an empty PUT or
  // POST gets length 0.
  req.prepare_payload();
  // A server that refuses a request early (a body too large) may answer and
  // close before it read all of it: the reply is read all the same.
  bhttp::write(stream, req, ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default limit on body size, which would turn a large reply into an error.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD reply may state a Content-Length but carries no body; without this the parser would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser, ec);
  // ec now holds the read's result, so a failed write alone does not discard a complete reply.
  if (ec || !parser.is_done()) return std::nullopt;
  auto& res = parser.get();
  WireReply out{.status = static_cast<int>(res.result_int()), .body = std::move(res.body())};
  for (const auto& field : res) {
    out.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace testkit

#include "driversdk/http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "driversdk/text.hpp"
#include "http_finisher.hpp"
#include "http_pending.hpp"
#include "http_socket.hpp"
#include "http_tls.hpp"
#include "http_url.hpp"

namespace driversdk {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using http_detail::Clock;
using http_detail::Deadline;
using http_detail::Finisher;
using http_detail::IoError;
using http_detail::IoResult;
using http_detail::PendingConnection;
using http_detail::Socket;
using http_detail::TlsStream;
using http_detail::Transport;
using http_detail::Waker;
using std::chrono::milliseconds;

constexpr std::size_t kReadSize = std::size_t{16} * 1024;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// A body of stated length is given its whole room in one step once an
// eighth of it has arrived: a large body then costs about its own size (a
// body that grows by doubling holds twice its size for a moment), and a
// stated length that is a lie costs at most eight times what was sent.
constexpr std::uint64_t kReserveAhead = 8;
// Finished connections a thread keeps for reuse, one per server.
constexpr std::size_t kIdlePerThread = 4;

// ---- error texts ------------------------------------------------------------

// "Get", "Post": the method as it leads an error message.
std::string DisplayMethod(std::string_view method) {
  std::string out(method.empty() ? "GET" : method);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// `Get "http://host/path": ` — every error names the request it belongs to.
std::string ErrorPrefix(const HttpRequest& req) {
  return DisplayMethod(req.method) + " " + Quote(req.url) + ": ";
}

Error RequestError(const HttpRequest& req, std::string_view reason) {
  return Error(ErrorPrefix(req) + std::string(reason));
}

// Which bound the request's deadline is.
enum class Bound { None, Client, Context };

// The error of a request that stopped: a Context that ended explains it
// better than the transport can.
Error StopError(const IoError& io, const HttpRequest& req, const Context& ctx, Bound bound,
                milliseconds clientLimit) {
  if (auto err = ctx.Err()) return Error::Wrap(ErrorPrefix(req), *err);
  if (io.kind == IoError::Kind::Timeout && bound == Bound::Client) {
    return RequestError(
        req, "client timeout of " + std::to_string(clientLimit.count()) + " ms exceeded");
  }
  if (io.kind == IoError::Kind::Timeout) {
    return Error::Wrap(ErrorPrefix(req),
                       Error("context deadline exceeded", ErrorCode::DeadlineExceeded));
  }
  if (io.kind == IoError::Kind::Woken) {
    return Error::Wrap(ErrorPrefix(req), Error("context canceled", ErrorCode::Canceled));
  }
  return RequestError(req, io.text);
}

// ---- request checks ---------------------------------------------------------

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A field that could split the request (a line break in a value, a malformed
// name) is refused rather than sent.
Result<void> CheckHeaders(const HttpRequest& req) {
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return Fail(RequestError(req, "invalid header field name " + Quote(name)));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(RequestError(req, "invalid header field value for " + Quote(name)));
    }
  }
  return {};
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- the reply parser -------------------------------------------------------

// Beast's parser, keeping of the reply only what HttpResponse holds: the
// status line and the body (header fields are parsed and dropped).
class ReplyParser final : public http::basic_parser<false> {
 public:
  explicit ReplyParser(HttpResponse& out) : out_(out) {
    // No limit on the body. (Beast 1.74 compares a length with an empty limit
    // as "greater", so "none" would refuse every body: the largest value it is.)
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(kHeaderLimit);
    eager(true);
  }
  int code() const { return out_.statusCode; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int, beast::error_code&) override {
    out_.statusCode = code;
    out_.status = std::to_string(code);
    if (!reason.empty()) {
      out_.status += ' ';
      out_.status.append(reason.data(), reason.size());
    }
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    statedLength_ = length.value_or(0);
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    Append(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    Append(body);
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  void Append(beast::string_view piece) {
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

  HttpResponse& out_;
  std::uint64_t statedLength_ = 0;  // Content-Length; 0 when none was given
};

// A status line without a reason phrase ("HTTP/1.1 204") lacks the blank
// after the code that Beast's parser requires; one is added before the line
// is parsed. The status text then stays "204".
void AddMissingReasonBlank(beast::flat_buffer& buf) {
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

// ---- connections ------------------------------------------------------------

// One kept-alive connection: plain TCP, or TLS over it.
struct Connection {
  std::string key;  // "http://host:port" or "https://host:port": schemes never share one
  Socket socket;    // http
  std::optional<TlsStream> tls;  // https (the socket is inside)
  beast::flat_buffer buffer;     // bytes read and not yet parsed

  IoResult<void> SendAll(std::span<const iovec> parts, const Deadline& deadline,
                         const Waker& waker) {
    return tls ? tls->SendAll(parts, deadline, waker) : socket.SendAll(parts, deadline, waker);
  }
  IoResult<std::size_t> Receive(char* buf, std::size_t size, const Deadline& deadline,
                                const Waker& waker) {
    return tls ? tls->Receive(buf, size, deadline, waker)
               : socket.Receive(buf, size, deadline, waker);
  }
  // Between replies a server sends nothing unasked, so a kept connection with
  // something to read has been closed or reset by the server (or is out of
  // step with it): it cannot carry another request. Bytes count wherever
  // they wait: in the socket, in the parser's buffer, or inside OpenSSL,
  // which may have read them ahead from the socket.
  bool LooksIdle() const {
    if (buffer.size() > 0 || (tls && tls->HoldsBytes())) return false;
    pollfd p{tls ? tls->Fd() : socket.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// What a thread keeps between requests: the waker that a cancel pulls, the
// connections of its finished requests, and (from the first connection it
// hands to the finisher on) its place in the finisher.
struct ThreadState {
  Waker waker;
  std::vector<std::unique_ptr<Connection>> idle;
  std::shared_ptr<Finisher::Owner> owner;

  std::unique_ptr<Connection> Take(const std::string& key) {
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if ((*it)->key == key) {
        auto conn = std::move(*it);
        idle.erase(it);
        return conn;
      }
    }
    return nullptr;
  }
  void Keep(std::unique_ptr<Connection> conn) {
    if (idle.size() >= kIdlePerThread) idle.erase(idle.begin());
    idle.push_back(std::move(conn));
  }
};

ThreadState& ThisThread() {
  thread_local ThreadState state;
  return state;
}

// ---- one exchange -----------------------------------------------------------

// How an exchange ended: with a reply (whole, cut off, or ended early by the
// caller), or with no reply at all.
struct Outcome {
  bool replied = false;  // the final status line and its header arrived
  std::optional<IoError> error;
  bool peerClosedBeforeReply = false;  // nothing of a reply came: a stale connection
  bool readNothing = false;            // the read ended before any byte of the reply came
  bool reusable = false;
};

Result<void> SendRequest(Connection& conn, const HttpRequest& req, const http_detail::Url& url,
                         const std::string& method, bool sendsBody, const Deadline& deadline,
                         const Waker& waker, IoError& failure) {
  http::request<http::span_body<const char>> msg;
  msg.method_string(method);
  msg.target(url.target);
  msg.version(11);
  bool hostGiven = false;
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Host")) hostGiven = true;
  }
  if (!hostGiven) msg.set(http::field::host, url.authority);
  if (!url.userinfo.empty()) {
    msg.set(http::field::authorization, "Basic " + Base64(PercentDecode(url.userinfo)));
  }
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;  // the body's own length is sent
    }
    msg.insert(name, value);
  }
  if (sendsBody) {
    msg.body() = beast::span<const char>(req.body.data(), req.body.size());
    msg.content_length(req.body.size());
  }

  http::serializer<true, http::span_body<const char>> sr(msg);
  beast::error_code ec;
  bool ok = true;
  while (ok && !sr.is_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      iovec parts[16];
      std::size_t n = 0;
      std::size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && n < std::size(parts); ++it) {
        const boost::asio::const_buffer b = *it;
        parts[n++] = iovec{const_cast<void*>(b.data()), b.size()};
        total += b.size();
      }
      if (auto sent = conn.SendAll(std::span(parts, n), deadline, waker); !sent) {
        failure = sent.error();
        ok = false;
        return;
      }
      sr.consume(total);
    });
    if (ec) {
      failure = IoError{IoError::Kind::Failed, "write request: " + ec.message(), false};
      ok = false;
    }
  }
  if (!ok) return Fail("send failed");
  return {};
}

Outcome ReadReply(Connection& conn, bool head, const Deadline& deadline, const Waker& waker,
                  HttpResponse& resp, const HttpClient::BodyProgress& enough) {
  Outcome out;
  beast::flat_buffer& buf = conn.buffer;
  std::optional<ReplyParser> parser;
  parser.emplace(resp);
  if (head) parser->skip(true);
  bool gotBytes = buf.size() > 0;
  auto finalHeader = [&] {
    return parser->is_header_done() && (parser->code() >= 200 || parser->code() == 101);
  };

  for (;;) {
    if (buf.size() > 0) {
      if (!parser->got_some()) AddMissingReasonBlank(buf);
      const std::size_t bodyBefore = resp.body.size();
      beast::error_code ec;
      const std::size_t used = parser->put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) {
        out.replied = finalHeader();
        out.error =
            IoError{IoError::Kind::Failed, "malformed HTTP response: " + ec.message(), false};
        return out;
      }
      if (parser->is_done() && !finalHeader()) {
        // An interim reply (100 Continue and the like): the final one follows.
        parser.emplace(resp);
        if (head) parser->skip(true);
        continue;
      }
      if (parser->is_done()) {
        out.replied = true;
        out.reusable = parser->keep_alive() && buf.size() == 0;
        return out;
      }
      if (finalHeader() && resp.body.size() > bodyBefore && enough && enough(resp)) {
        out.replied = true;  // the caller has what it needs; the rest stays unread
        return out;
      }
      if (used > 0 && buf.size() > 0) continue;
    }

    auto space = buf.prepare(kReadSize);
    auto n = conn.Receive(static_cast<char*>(space.data()), space.size(), deadline, waker);
    if (!n) {
      out.replied = finalHeader();
      out.readNothing = !gotBytes;
      out.peerClosedBeforeReply = !gotBytes && n.error().peerClosed;
      out.error = std::move(n.error());
      return out;
    }
    if (*n == 0) {
      beast::error_code ec;
      if (parser->got_some()) parser->put_eof(ec);
      if (parser->got_some() && !ec && parser->is_done() && finalHeader()) {
        out.replied = true;
        return out;
      }
      out.replied = finalHeader();
      out.peerClosedBeforeReply = !gotBytes;
      out.error = IoError{IoError::Kind::Failed, gotBytes ? "unexpected EOF" : "EOF", true};
      return out;
    }
    buf.commit(*n);
    gotBytes = true;
  }
}

// ---- acquiring a connection ------------------------------------------------

std::unique_ptr<Connection> MakeConnection(const std::string& key, Transport transport) {
  auto conn = std::make_unique<Connection>();
  conn->key = key;
  if (transport.tls) {
    conn->tls.emplace(std::move(*transport.tls));
  } else {
    conn->socket = std::move(transport.socket);
  }
  return conn;
}

// Leaves `pending` to the finisher, for this thread's next request with
// `key`; the finisher's bounds may refuse it, and it is then closed.
void HandOver(ThreadState& thread, const std::string& key, PendingConnection pending) {
  if (!thread.owner) thread.owner = std::make_shared<Finisher::Owner>();
  (void)Finisher::Process().Adopt(thread.owner, key, std::move(pending));
}

// A connection for a request that has none kept: the one an earlier request
// of this thread left to the finisher for `key` (taken once made, waited for
// while under way; `fromFinisher` is then set), or a new dial. A dial that
// the deadline ends goes on in the finisher, for the thread's next request;
// one that a cancel ends is closed, as is the finisher's connection that a
// cancelled request was waiting for: the owner is stopping.
IoResult<std::unique_ptr<Connection>> Acquire(ThreadState& thread, const std::string& key,
                                              const http_detail::Url& url, const Deadline& deadline,
                                              bool& fromFinisher) {
  fromFinisher = false;
  if (thread.owner) {
    Finisher& finisher = Finisher::Process();
    for (;;) {
      thread.owner->Clear();
      Finisher::Taken taken = finisher.Take(*thread.owner, key);
      if (taken.transport) {
        auto conn = MakeConnection(key, std::move(*taken.transport));
        if (!conn->LooksIdle()) break;
        fromFinisher = true;
        return conn;
      }
      if (!taken.underWay) break;
      auto ready = http_detail::WaitFor(thread.owner->Fd(), POLLIN, deadline, thread.waker);
      if (!ready) {
        if (ready.error().kind == IoError::Kind::Woken) finisher.Drop(*thread.owner, key);
        return std::unexpected(std::move(ready.error()));
      }
    }
  }
  auto pending = PendingConnection::Dial(url.host, url.port, url.tls, deadline, thread.waker);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (auto made = pending->Continue(deadline, thread.waker); !made) {
    if (made.error().kind == IoError::Kind::Timeout) HandOver(thread, key, std::move(*pending));
    return std::unexpected(std::move(made.error()));
  }
  return MakeConnection(key, std::move(*pending).Take());
}

}  // namespace

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> overallLimit)
    : overallLimit_(overallLimit) {}

HttpClient& HttpClient::Shared() {
  static HttpClient shared;
  return shared;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  return Do(ctx, req, nullptr);
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    const BodyProgress& enough) const {
  if (auto err = ctx.Err()) return Fail(Error::Wrap(ErrorPrefix(req), *err));

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return Fail(RequestError(req, "invalid method " + Quote(method)));
  auto url = http_detail::ParseUrl(req.url);
  if (!url) return Fail(RequestError(req, url.error().message()));
  if (auto ok = CheckHeaders(req); !ok) return Fail(ok.error());
  const bool head = method == "HEAD";
  const bool sendsBody = !head && (method == "POST" || !req.body.empty());

  // The tighter of the client's limit and the Context's deadline.
  const auto start = Clock::now();
  Bound bound = Bound::None;
  Deadline deadline;
  const milliseconds clientLimit = overallLimit_.value_or(milliseconds(0));
  if (clientLimit > milliseconds(0)) {
    bound = Bound::Client;
    deadline = start + clientLimit;
  }
  if (auto ctxDeadline = ctx.Deadline()) {
    if (*ctxDeadline <= start) {
      return Fail(Error::Wrap(
          ErrorPrefix(req),
          ctx.Err().value_or(Error("context deadline exceeded", ErrorCode::DeadlineExceeded))));
    }
    if (bound == Bound::None || *ctxDeadline < *deadline) {
      bound = Bound::Context;
      deadline = *ctxDeadline;
    }
  }

  ThreadState& thread = ThisThread();
  // A cancel wakes this thread's waits; the connection is then closed.
  std::atomic<bool> cancelled{false};
  auto hook = ctx.OnCancel([&] {
    cancelled.store(true, std::memory_order_relaxed);
    thread.waker.Wake();
  });

  const std::string key =
      std::string(url->tls ? "https://" : "http://") + url->host + ":" + std::to_string(url->port);
  std::unique_ptr<Connection> conn = thread.Take(key);
  // A kept connection that the server closed while it was idle is replaced
  // before anything is written to it.
  if (conn && !conn->LooksIdle()) conn.reset();
  // The server may still close a kept connection as the request goes out. A
  // request that only reads (GET, HEAD, OPTIONS, TRACE, without a body) then
  // goes once more over a new connection; any other request may already have
  // reached the server, so it is never written twice: its failure is its
  // error.
  const bool replayable =
      (method == "GET" || head || method == "OPTIONS" || method == "TRACE") && req.body.empty();
  HttpResponse resp;
  Outcome outcome;
  bool sent = false;  // the request went out whole
  for (bool reused = conn != nullptr;; reused = false) {
    if (!conn) {
      auto made = Acquire(thread, key, *url, deadline, reused);
      if (!made) {
        outcome.error = std::move(made.error());
        break;
      }
      conn = std::move(*made);
    }
    IoError failure;
    sent = false;
    if (!SendRequest(*conn, req, *url, method, sendsBody, deadline, thread.waker, failure)) {
      outcome = Outcome{};
      outcome.peerClosedBeforeReply = failure.kind == IoError::Kind::Failed;
      outcome.error = std::move(failure);
    } else {
      sent = true;
      resp = HttpResponse{};
      outcome = ReadReply(*conn, head, deadline, thread.waker, resp, enough);
    }
    if (reused && replayable && outcome.peerClosedBeforeReply && outcome.error &&
        outcome.error->kind == IoError::Kind::Failed) {
      conn.reset();
      continue;
    }
    break;
  }

  hook = Context::CancelHook();
  const bool wasCancelled = cancelled.load(std::memory_order_relaxed);
  if (wasCancelled) {
    thread.waker.Drain();
    outcome.reusable = false;
  }
  if (conn && outcome.reusable && !outcome.error) {
    thread.Keep(std::move(conn));
  } else if (conn && !wasCancelled && sent && outcome.error &&
             outcome.error->kind == IoError::Kind::Timeout && outcome.readNothing &&
             conn->buffer.size() == 0) {
    // The request went out whole and its deadline ended before any byte of
    // the reply came: the reply is on its way over a connection that has
    // cost its dial (and, over TLS, its handshake and the records a TLS 1.3
    // server sends after it). The finisher reads that reply to its end and
    // drops it, and the connection serves the thread's next request.
    HandOver(thread, key,
             PendingConnection::AwaitReply(Transport{std::move(conn->socket), std::move(conn->tls)},
                                           head));
  }

  if (!outcome.error) return resp;
  Error err = StopError(*outcome.error, req, ctx, bound, clientLimit);
  if (outcome.replied) {
    resp.bodyError = std::move(err);
    return resp;
  }
  return Fail(std::move(err));
}

}  // namespace driversdk

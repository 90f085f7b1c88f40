#include "driversdk/http_client.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <memory>
#include <string_view>
#include <vector>

#include "driversdk/text.hpp"
#include "http_finisher.hpp"
#include "http_pending.hpp"
#include "http_reply.hpp"
#include "http_socket.hpp"
#include "http_tls.hpp"
#include "http_url.hpp"
#include "idle_watch.hpp"

namespace driversdk {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using http_detail::Clock;
using http_detail::Deadline;
using http_detail::Finisher;
using http_detail::IoError;
using http_detail::IoResult;
using http_detail::IsTokenChar;
using http_detail::PendingConnection;
using http_detail::ReplyParser;
using http_detail::Socket;
using http_detail::TlsStream;
using http_detail::Transport;
using http_detail::TrimFieldValue;
using http_detail::Waker;
using std::chrono::milliseconds;

constexpr std::size_t kReadSize = std::size_t{16} * 1024;
// Finished connections a thread keeps for reuse, one per server.
constexpr std::size_t kIdlePerThread = 4;
// How long a kept connection that a StopSignal's wait watched (or that its
// last reply emptied) counts as looked at: about the time from the end of
// that wait (or reply) to the next request of a loop that then asks at once.
// Later, it is looked at again.
constexpr Clock::duration kWatchedRecently = std::chrono::milliseconds(2);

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

// ---- connections ------------------------------------------------------------

// One kept-alive connection: plain TCP, or TLS over it.
struct Connection {
  std::string key;  // "http://host:port" or "https://host:port": schemes never share one
  Socket socket;    // http
  std::optional<TlsStream> tls;  // https (the socket is inside)
  beast::flat_buffer buffer;     // bytes read and not yet parsed
  // Until when a StopSignal's wait on this thread watched the kept
  // connection and saw nothing arrive (none: never, or taken since).
  Clock::time_point quietAt{};
  // When the read that ended its last reply left the socket empty (plain TCP
  // only: a read shorter than asked for takes all there is). The server may
  // have closed it right after, which only a request that can go once more
  // over a new connection may risk.
  Clock::time_point drainedAt{};

  int Fd() const { return tls ? tls->Fd() : socket.Fd(); }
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
  // which may have read them ahead from the socket. The socket is asked with
  // a poll of its own unless a wait watched it up to just now, or, for a
  // request that may go again, its last reply emptied it just now.
  bool LooksIdle(Clock::time_point now, bool replayable) const {
    const auto recent = [now](Clock::time_point at) {
      return at <= now && now - at <= kWatchedRecently;
    };
    if (buffer.size() > 0 || (tls && tls->HoldsBytes())) return false;
    if (recent(quietAt) || (replayable && recent(drainedAt))) return true;
    pollfd p{Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// What one request works in: the parsed URL, the connection's key and the
// request's head. A thread keeps one across its requests, so that a request
// like the one before allocates nothing for them; a URL the same as the one
// parsed last is not parsed again, nor the head of a plain GET of it written
// again.
struct RequestScratch {
  std::string parsedFrom;  // the URL that `url` and `key` were made of
  bool parsed = false;     // they were
  http_detail::Url url;
  std::string key;
  std::string head;
  // The head is that of a GET of `parsedFrom` without fields of its own: a
  // request like that one before is sent with it as it is.
  bool plainGetHead = false;
  bool busy = false;  // in use by a request of this thread
};

// What a thread keeps between requests: the waker that a cancel pulls, the
// connections of its finished requests, its request scratch, and (from the
// first connection it hands to the finisher on) its place in the finisher.
struct ThreadState;
// The calling thread's state, if it made a request (for the StopSignal's
// watch, which must not create one).
thread_local ThreadState* tCurrent = nullptr;

struct ThreadState {
  Waker waker;
  std::vector<std::unique_ptr<Connection>> idle;
  // On the heap: every thread of the process has room for this state, only
  // the ones that make requests fill it.
  std::unique_ptr<RequestScratch> scratch = std::make_unique<RequestScratch>();
  std::shared_ptr<Finisher::Owner> owner;

  ThreadState() { tCurrent = this; }
  ~ThreadState() { tCurrent = nullptr; }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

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
  void Keep(std::unique_ptr<Connection> conn, Clock::time_point drainedAt) {
    // What a wait saw before this request says nothing of the time since.
    conn->quietAt = Clock::time_point{};
    conn->drainedAt = drainedAt;
    if (idle.size() >= kIdlePerThread) idle.erase(idle.begin());
    idle.push_back(std::move(conn));
  }
};

ThreadState& ThisThread() {
  thread_local ThreadState state;
  return state;
}

// The thread's scratch for one request, or a fresh one for a request made
// while another of the same thread is under way (from a BodyProgress).
class ScratchUse {
 public:
  explicit ScratchUse(RequestScratch& kept) : s_(kept.busy ? own_.emplace() : kept) {
    s_.busy = true;
  }
  ~ScratchUse() { s_.busy = false; }
  ScratchUse(const ScratchUse&) = delete;
  ScratchUse& operator=(const ScratchUse&) = delete;
  RequestScratch& operator*() { return s_; }
  RequestScratch* operator->() { return &s_; }

 private:
  std::optional<RequestScratch> own_;  // made only for a request within a request
  RequestScratch& s_;
};

// ---- one exchange -----------------------------------------------------------

// Empties `resp` for a reply to come; its buffers keep their room.
void ClearReply(HttpResponse& resp) {
  resp.statusCode = 0;
  resp.status.clear();
  resp.body.clear();
  resp.bodyError.reset();
}

// How an exchange ended: with a reply (whole, cut off, or ended early by the
// caller), or with no reply at all.
struct Outcome {
  bool replied = false;  // the final status line and its header arrived
  std::optional<IoError> error;
  bool peerClosedBeforeReply = false;  // nothing of a reply came: a stale connection
  bool readNothing = false;            // the read ended before any byte of the reply came
  bool reusable = false;
  Clock::time_point drainedAt{};  // reusable, and the last read emptied the socket then
};

void AppendField(std::string& head, std::string_view name, std::string_view value) {
  head.append(name);
  head.append(": ");
  head.append(TrimFieldValue(value));
  head.append("\r\n");
}

// The request line and the header: Host (unless the request names its own),
// Authorization from the URL's user info, the request's own fields in their
// order (but for a length or transfer coding of their own), and the body's
// length when it has one.
void FormatHead(std::string& head, const HttpRequest& req, const http_detail::Url& url,
                std::string_view method, bool sendsBody) {
  head.clear();
  head.append(method);
  head.push_back(' ');
  head.append(url.target);
  head.append(" HTTP/1.1\r\n");
  const bool hostGiven = std::any_of(req.headers.begin(), req.headers.end(), [](const auto& field) {
    return EqualFold(field.first, "Host");
  });
  if (!hostGiven) AppendField(head, "Host", url.authority);
  if (!url.userinfo.empty()) {
    AppendField(head, "Authorization", "Basic " + Base64(PercentDecode(url.userinfo)));
  }
  for (const auto& [name, value] : req.headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;  // the body's own length is sent
    }
    AppendField(head, name, value);
  }
  if (sendsBody) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, req.body.size());
    AppendField(head, "Content-Length", std::string_view(digits, end));
  }
  head.append("\r\n");
}

Result<void> SendRequest(Connection& conn, const HttpRequest& req, std::string_view head,
                         bool sendsBody, const Deadline& deadline, const Waker& waker,
                         IoError& failure) {
  const iovec parts[2] = {
      {const_cast<char*>(head.data()), head.size()},
      {const_cast<char*>(req.body.data()), sendsBody ? req.body.size() : 0},
  };
  if (auto sent = conn.SendAll(std::span(parts, sendsBody ? 2 : 1), deadline, waker); !sent) {
    failure = std::move(sent.error());
    return Fail("send failed");
  }
  return {};
}

Outcome ReadReply(Connection& conn, bool head, const Deadline& deadline, const Waker& waker,
                  HttpResponse& resp, const HttpClient::BodyProgress& enough) {
  Outcome out;
  beast::flat_buffer& buf = conn.buffer;
  // Made for a reply that the first bytes do not hold whole in its plainest
  // form (and for every reply to HEAD).
  std::optional<ReplyParser> parser;
  const auto newParser = [&] {
    parser.emplace(resp);
    if (head) parser->skip(true);
  };
  bool gotBytes = buf.size() > 0;
  bool headerTold = false;        // the caller has seen the final header
  Clock::time_point drainedAt{};  // when the last read emptied the socket (none: it did not)
  auto finalHeader = [&] {
    return parser && parser->is_header_done() && (parser->code() >= 200 || parser->code() == 101);
  };

  for (;;) {
    if (buf.size() > 0) {
      if (!parser) {
        const std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
        if (!head && http_detail::ReadPlainReply(data, resp)) {
          buf.consume(buf.size());
          out.replied = true;
          out.reusable = true;
          out.drainedAt = drainedAt;
          return out;
        }
        newParser();
      }
      if (!parser->got_some()) http_detail::AddMissingReasonBlank(buf);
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
        newParser();
        headerTold = false;
        continue;
      }
      if (parser->is_done()) {
        out.replied = true;
        out.reusable = parser->keep_alive() && buf.size() == 0;
        if (out.reusable) out.drainedAt = drainedAt;
        return out;
      }
      if (finalHeader() && enough && (!headerTold || resp.body.size() > bodyBefore)) {
        headerTold = true;
        if (enough(resp)) {
          out.replied = true;  // the caller has what it needs; the rest stays unread
          return out;
        }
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
      const bool some = parser && parser->got_some();
      if (some) parser->put_eof(ec);
      if (some && !ec && parser->is_done() && finalHeader()) {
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
    drainedAt = !conn.tls && *n < space.size() ? Clock::now() : Clock::time_point{};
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
        if (conn->LooksIdle(Clock::now(), false)) {
          fromFinisher = true;
          return conn;
        }
        // A TLS server sends its session tickets just after the handshake,
        // so they may arrive as the connection is taken: the finisher takes
        // them in and hands the connection over once it is quiet again.
        if (!conn->tls) break;
        HandOver(
            thread, key,
            PendingConnection::Settling(Transport{std::move(conn->socket), std::move(conn->tls)}));
        continue;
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
  HttpResponse resp;
  if (auto done = Do(ctx, req, resp, enough); !done) return Fail(std::move(done.error()));
  return resp;
}

Result<void> HttpClient::Do(const Context& ctx, const HttpRequest& req, HttpResponse& resp,
                            const BodyProgress& enough) const {
  ClearReply(resp);
  if (auto err = ctx.Err()) return Fail(Error::Wrap(ErrorPrefix(req), *err));

  ThreadState& thread = ThisThread();
  ScratchUse scratch(*thread.scratch);
  const std::string_view method = req.method.empty() ? std::string_view("GET") : req.method;
  const bool get = method == "GET";
  if (!get && !IsToken(method)) return Fail(RequestError(req, "invalid method " + Quote(method)));
  const http_detail::Url* url = &scratch->url;
  std::string& key = scratch->key;
  if (!scratch->parsed || scratch->parsedFrom != req.url) {
    scratch->parsed = false;
    scratch->plainGetHead = false;
    if (auto parsed = http_detail::ParseUrl(req.url, scratch->url); !parsed) {
      return Fail(RequestError(req, parsed.error().message()));
    }
    key.assign(url->tls ? "https://" : "http://");
    key.append(url->host);
    key.push_back(':');
    char port[8];
    key.append(port, std::to_chars(port, port + sizeof port, url->port).ptr);
    scratch->parsedFrom.assign(req.url);
    scratch->parsed = true;
  }
  if (auto ok = CheckHeaders(req); !ok) return Fail(ok.error());
  const bool head = !get && method == "HEAD";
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

  // A cancel wakes this thread's waits; the connection is then closed.
  std::atomic<bool> cancelled{false};
  auto hook = ctx.OnCancel([&] {
    cancelled.store(true, std::memory_order_relaxed);
    thread.waker.Wake();
  });

  const bool plainGet = get && req.headers.empty() && !sendsBody;
  if (!plainGet || !scratch->plainGetHead) {
    FormatHead(scratch->head, req, *url, method, sendsBody);
    scratch->plainGetHead = plainGet;
  }
  std::unique_ptr<Connection> conn = thread.Take(key);
  // The server may still close a kept connection as the request goes out. A
  // request that only reads (GET, HEAD, OPTIONS, TRACE, without a body) then
  // goes once more over a new connection; any other request may already have
  // reached the server, so it is never written twice: its failure is its
  // error.
  const bool replayable =
      (get || head || method == "OPTIONS" || method == "TRACE") && req.body.empty();
  // A kept connection that the server closed while it was idle is replaced
  // before anything is written to it.
  if (conn && !conn->LooksIdle(start, replayable)) conn.reset();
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
    if (!SendRequest(*conn, req, scratch->head, sendsBody, deadline, thread.waker, failure)) {
      outcome = Outcome{};
      outcome.peerClosedBeforeReply = failure.kind == IoError::Kind::Failed;
      outcome.error = std::move(failure);
    } else {
      sent = true;
      outcome = ReadReply(*conn, head, deadline, thread.waker, resp, enough);
    }
    if (reused && replayable && outcome.peerClosedBeforeReply && outcome.error &&
        outcome.error->kind == IoError::Kind::Failed) {
      conn.reset();
      ClearReply(resp);  // what the closed connection gave of a reply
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
    thread.Keep(std::move(conn), outcome.drainedAt);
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

  if (!outcome.error) return {};
  Error err = StopError(*outcome.error, req, ctx, bound, clientLimit);
  if (outcome.replied) {
    resp.bodyError = std::move(err);
    return {};
  }
  return Fail(std::move(err));
}

// ---- the StopSignal's watch --------------------------------------------------

namespace idle_watch {

std::size_t Collect(std::span<pollfd> out) {
  if (tCurrent == nullptr) return 0;
  std::size_t n = 0;
  for (const auto& conn : tCurrent->idle) {
    if (n == out.size()) break;
    out[n++] = pollfd{conn->Fd(), POLLIN, 0};
  }
  return n;
}

void Seen(std::span<const pollfd> entries, Clock::time_point quietAt) {
  if (tCurrent == nullptr) return;
  auto& idle = tCurrent->idle;
  for (const pollfd& entry : entries) {
    const auto it = std::find_if(idle.begin(), idle.end(),
                                 [&](const auto& conn) { return conn->Fd() == entry.fd; });
    if (it == idle.end()) continue;
    if (entry.revents != 0) {
      idle.erase(it);  // closed, reset, or holding bytes nobody asked for
    } else {
      (*it)->quietAt = quietAt;
    }
  }
}

}  // namespace idle_watch

}  // namespace driversdk

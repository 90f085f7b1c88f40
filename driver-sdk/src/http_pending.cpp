/*
 * Carries one client connection forward in short steps, from dialling through the TLS handshake,
 * or from a reply nobody wants any more, until it can carry another request. A Stage holds
 * everything the connection owns, and its kind says which part is in use; Step dispatches on that
 * kind, and the stage function moves it on or ends it in Fail. Want names what to poll for between
 * steps, so a caller alternates Step and Want. Continue does this for one blocking caller, while
 * the finisher's thread does it for many connections at once.
 */
#include "http_pending.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <utility>

namespace driversdk::http_detail {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr std::size_t kReadSize = std::size_t{16} * 1024;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// A read that finds the socket readable gets this long to take what is
// there; it waits no longer while a TLS record is still incomplete.
constexpr auto kReadNow = std::chrono::milliseconds(1);

// Reads a reply and keeps nothing of it but its status code.
class DroppingParser final : public http::basic_parser<false> {
 public:
  explicit DroppingParser(bool head) {
    // The parser sets no bound on the body, since nothing of it is stored; Read bounds the bytes
    // instead, with kMostDropped.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(kHeaderLimit);
    // Eager parsing lets one put() go on from the header into the body instead of stopping between
    // them.
    eager(true);
    // The reply to a HEAD request may announce a Content-Length but carries no body; without the
    // skip the parser would wait for bytes that never come.
    if (head) skip(true);
  }
  int Code() const { return code_; }

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
    code_ = code;
  }
  void on_field_impl(http::field, beast::string_view, beast::string_view,
                     beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    // Reporting the whole piece as consumed is what drops it: Read then removes it from the
    // buffer.
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  int code_ = 0;
};

// The waker of reads that nobody can cancel (the finisher's own bound ends
// them).
const Waker& Unwoken() {
  static const auto* const waker = new Waker();
  return *waker;
}

// Asks without waiting. A hang-up or socket error counts as readable too, because poll reports
// those unasked, so a closed connection is noticed here.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace

struct PendingConnection::Stage {
  enum class Kind { Connecting, Handshaking, Reading, Settled, Failed };

  Kind kind = Kind::Connecting;
  std::string host;
  bool tls = false;
  std::optional<Dialer> dialer;           // Connecting
  std::optional<TlsHandshake> handshake;  // Handshaking
  Transport transport;                    // Reading, Settled
  bool head = false;                      // Reading
  std::optional<DroppingParser> parser;
  beast::flat_buffer buffer;
  // Counts all bytes read for the reply, headers and interim replies included; it is not reset
  // between them.
  std::size_t dropped = 0;
  IoError failure;

  // Takes the error by value, so it is safely out of the dialer or handshake before those are
  // destroyed. Resetting them and the transport lets go of the connection at once rather than when
  // the Stage dies.
  State Fail(IoError why) {
    failure = std::move(why);
    kind = Kind::Failed;
    dialer.reset();
    handshake.reset();
    transport = Transport{};
    parser.reset();
    return State::Failed;
  }
  State Fail(std::string text) { return Fail(IoError{IoError::Kind::Failed, std::move(text)}); }

  State Connect() {
    auto done = dialer->Step();
    if (!done) return State::UnderWay;
    if (!*done) return Fail(std::move(done->error()));
    Socket sock = std::move(**done);
    dialer.reset();
    if (!tls) {
      transport.socket = std::move(sock);
      kind = Kind::Settled;
      return State::Ready;
    }
    auto begun = TlsHandshake::Begin(std::move(sock), host);
    if (!begun) return Fail(std::move(begun.error()));
    handshake.emplace(std::move(*begun));
    kind = Kind::Handshaking;
    // The handshake takes its first step in this same call, so that Want is next asked about a
    // handshake that has already been stepped.
    return Shake();
  }

  State Shake() {
    auto done = handshake->Step();
    if (!done) return Fail(std::move(done.error()));
    if (!*done) return State::UnderWay;
    transport.tls.emplace(std::move(*handshake).Finish());
    handshake.reset();
    kind = Kind::Settled;
    return State::Ready;
  }

  // The reply to the request, to its end; then settled.
  State Read() {
    for (;;) {
      if (buffer.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser->put(buffer.data(), ec);
        buffer.consume(used);
        // need_more only means that the reply is incomplete so far; any other error ends the
        // connection.
        if (ec && ec != http::error::need_more) {
          return Fail("malformed HTTP response: " + ec.message());
        }
        if (parser->is_done()) {
          const int code = parser->Code();
          if (code < 200 && code != 101) {  // an interim reply: the final one follows
            // A parser handles one message, so a 100 or 103 gets a fresh one, and bytes already
            // buffered behind it are parsed as the next reply. A 101 is excluded because the
            // connection then leaves HTTP.
            parser.emplace(head);
            continue;
          }
          // Bytes left over after the final reply answer no request, and would be taken for the
          // start of the next one.
          if (code == 101 || !parser->keep_alive() || buffer.size() > 0) {
            return Fail("the connection is not kept after the reply");
          }
          parser.reset();
          kind = Kind::Settled;
          return Settle();
        }
        // Goes round again only if the parser made progress; with nothing consumed, it needs more
        // bytes before another put() can help.
        if (used > 0 && buffer.size() > 0) continue;
      }
      // The socket can look quiet while TLS still holds bytes already read from it, and poll would
      // not wake for those, so both are asked.
      if (!Readable(transport.Fd()) && !(transport.tls && transport.tls->HoldsBytes())) {
        return State::UnderWay;
      }
      auto space = buffer.prepare(kReadSize);
      char* into = static_cast<char*>(space.data());
      const Deadline now = Clock::now() + kReadNow;
      auto n = transport.tls ? transport.tls->Receive(into, space.size(), now, Unwoken())
                             : transport.socket.Receive(into, space.size(), now, Unwoken());
      if (!n && n.error().kind == IoError::Kind::Timeout) return State::UnderWay;
      if (!n) return Fail(std::move(n.error()));
      // A body that ends only when the server closes also finishes here, as a failure, since that
      // connection cannot be reused.
      if (*n == 0) return Fail("EOF");
      buffer.commit(*n);
      dropped += *n;
      // Checked after the read, so the count can pass the limit by at most one read, 16384 bytes.
      if (dropped > kMostDropped) return Fail("the reply is too long to drop");
    }
  }

  // Made, and waiting to be taken: quiet, or unusable.
  State Settle() {
    const bool readable = Readable(transport.Fd());
    // Without TLS, an idle connection has no reason to be readable: it is either unasked data or
    // the server's close.
    if (!transport.tls) return readable ? Fail("the server sent something unasked") : State::Ready;
    if (!readable && !transport.tls->HoldsBytes()) return State::Ready;
    switch (transport.tls->ReadAfterHandshake()) {
      case TlsStream::AfterHandshake::Quiet:
        // That was one read: a second record (a TLS 1.3 server sends two
        // session tickets) may wait in the socket still.
        return Readable(transport.Fd()) ? State::UnderWay : State::Ready;
      case TlsStream::AfterHandshake::RecordUnderWay:
        return State::UnderWay;
      case TlsStream::AfterHandshake::Unusable:
        break;
    }
    return Fail("the server sent something unasked");
  }
};

PendingConnection::PendingConnection(std::unique_ptr<Stage> stage) : stage_(std::move(stage)) {}
PendingConnection::PendingConnection(PendingConnection&&) noexcept = default;
PendingConnection& PendingConnection::operator=(PendingConnection&&) noexcept = default;
PendingConnection::~PendingConnection() = default;

// The deadline and waker cover only the name resolution; the connection itself advances through
// Step, and its time is bounded by whoever drives it.
IoResult<PendingConnection> PendingConnection::Dial(const std::string& host, std::uint16_t port,
                                                    bool tls, const Deadline& deadline,
                                                    const Waker& waker) {
  auto dialer = Dialer::Resolve(host, port, deadline, waker);
  if (!dialer) return std::unexpected(std::move(dialer.error()));
  auto stage = std::make_unique<Stage>();
  stage->host = host;
  stage->tls = tls;
  stage->dialer.emplace(std::move(*dialer));
  return PendingConnection(std::move(stage));
}

PendingConnection PendingConnection::AwaitReply(Transport transport, bool head) {
  auto stage = std::make_unique<Stage>();
  stage->kind = Stage::Kind::Reading;
  stage->transport = std::move(transport);
  stage->head = head;
  stage->parser.emplace(head);
  return PendingConnection(std::move(stage));
}

PendingConnection PendingConnection::Settling(Transport transport) {
  auto stage = std::make_unique<Stage>();
  stage->kind = Stage::Kind::Settled;
  stage->tls = transport.tls.has_value();
  stage->transport = std::move(transport);
  return PendingConnection(std::move(stage));
}

// The finisher calls this with its lock held, so a stage must return UnderWay rather than wait.
// Ready is not final: a settled connection is checked anew at each call and can still fail. Failed
// is final.
PendingConnection::State PendingConnection::Step() {
  Stage& s = *stage_;
  switch (s.kind) {
    case Stage::Kind::Connecting:
      return s.Connect();
    case Stage::Kind::Handshaking:
      return s.Shake();
    case Stage::Kind::Reading:
      return s.Read();
    case Stage::Kind::Settled:
      return s.Settle();
    case Stage::Kind::Failed:
      break;
  }
  return State::Failed;
}

void PendingConnection::Want(std::vector<pollfd>& fds,
                             std::optional<Clock::time_point>& due) const {
  const Stage& s = *stage_;
  switch (s.kind) {
    case Stage::Kind::Connecting:
      s.dialer->Want(fds, due);
      return;
    case Stage::Kind::Handshaking:
      fds.push_back({s.handshake->Fd(), s.handshake->Events(), 0});
      return;
    case Stage::Kind::Reading:
    case Stage::Kind::Settled:
      fds.push_back({s.transport.Fd(), POLLIN, 0});
      return;
    case Stage::Kind::Failed:
      return;
  }
}

const IoError& PendingConnection::Failure() const { return stage_->failure; }

// Both are needed: during a dial or handshake the transport has no TLS yet, and AwaitReply sets
// only the transport.
bool PendingConnection::Tls() const { return stage_->tls || stage_->transport.tls.has_value(); }

// Steps before it waits, so a connection already settled returns without polling. When the wait
// ends in an error, such as the deadline, the stage is left as it was, and the connection can
// still be handed to the finisher.
IoResult<void> PendingConnection::Continue(const Deadline& deadline, const Waker& waker) {
  std::vector<pollfd> fds;
  for (;;) {
    switch (Step()) {
      case State::Ready:
        return {};
      case State::Failed:
        return std::unexpected(stage_->failure);
      case State::UnderWay:
        break;
    }
    fds.clear();
    std::optional<Clock::time_point> due;
    Want(fds, due);
    if (auto ready = WaitForAny(fds, due, deadline, waker); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

Transport PendingConnection::Take() && { return std::move(stage_->transport); }

}  // namespace driversdk::http_detail

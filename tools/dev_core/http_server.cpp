#include "http_server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>

#include "driversdk/text.hpp"
#include "driversdk/thread_annotations.hpp"

namespace devcore::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using driversdk::Fail;
using driversdk::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
// A body over the limit is still read (and dropped) up to this size, so that
// a client that writes it all before reading gets the 413; beyond, the
// connection is closed after the reply.
constexpr std::size_t kMaxDrainedBody = 16 << 20;
constexpr std::uint32_t kHeaderLimit = 8 << 10;
// The first request of a connection, and a whole request once it started.
constexpr auto kRequestTimeout = 5s;
// Between two requests of a kept-alive connection.
constexpr auto kKeepAliveTimeout = 2s;
constexpr auto kWriteTimeout = 10s;
constexpr std::string_view kKeepAliveField = "timeout=2, max=100000";
// After a failed accept (out of descriptors, say), before the next one.
constexpr auto kAcceptRetry = 50ms;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Reply textReply(int status, std::string message) {
  return Reply{status, "text/plain; charset=utf-8", std::move(message) + "\n", {}};
}

// The network errors that only mean the peer went away or went quiet (over
// TLS also: a peer that closed without close_notify).
bool quietEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == bhttp::error::partial_message || ec == net::ssl::error::stream_truncated;
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

struct Server::State {
  // Declared first, so that it outlives the io_context and the connections
  // that its destruction releases.
  driversdk::Mutex mu;
  std::condition_variable drained;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections DRIVERSDK_GUARDED_BY(mu);

  Handler handler;
  std::optional<net::ssl::context> tls;  // set: every connection speaks TLS
  std::atomic<bool> stopping = false;
  net::io_context ioc;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer accept_retry{acceptor.get_executor()};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  int threads = 1;
  std::vector<std::thread> runners;
  int port = 0;

  void accept();
  void add(const std::shared_ptr<Connection>& c) {
    const driversdk::MutexLock lock(mu);
    connections.emplace(c.get(), c);
  }
  void remove(Connection* c) {
    {
      const driversdk::MutexLock lock(mu);
      connections.erase(c);
    }
    drained.notify_all();
  }
};

// What the exchanges and the server ask of a connection, whatever it runs on.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual void Start() = 0;
  // From any thread: the server stops.
  virtual void Shutdown() = 0;
  virtual void Send(std::uint64_t seq, Reply reply) = 0;
  virtual void After(std::uint64_t seq, std::chrono::milliseconds delay,
                     std::function<void()> wake) = 0;

 protected:
  // The request `seq` of this connection, as the handler gets it.
  Exchange exchange(std::uint64_t seq) { return Exchange(shared_from_this(), seq); }
};

namespace {

// One connection over plain TCP or TLS (`Stream`): reads a request, hands it
// to the handler, writes its reply, and reads the next one. Everything runs on
// the connection's strand. A TLS connection begins with its handshake, bounded
// like a first request.
template <class Stream>
class StreamConnection final : public Connection {
 public:
  StreamConnection(Stream&& stream, Server::State& server)
      : stream_(std::move(stream)), server_(server), timer_(stream_.get_executor()) {}
  ~StreamConnection() override { server_.remove(this); }

  void Start() override {
    server_.add(shared_from_this());
    net::dispatch(stream_.get_executor(), [self = self()] {
      if (self->server_.stopping) return self->close();
      self->handshake();
    });
  }

  void Shutdown() override {
    net::post(stream_.get_executor(), [self = self()] {
      self->stopping_ = true;
      if (self->wake_) {
        auto wake = std::move(self->wake_);
        self->wake_ = nullptr;
        ++self->park_;
        self->timer_.cancel();
        wake();
      }
      // An idle connection goes now; a busy one once its reply is written.
      if (!self->busy_) self->close();
    });
  }

  void Send(std::uint64_t seq, Reply reply) override {
    net::post(stream_.get_executor(), [self = self(), seq, r = std::move(reply)]() mutable {
      self->write(seq, std::move(r));
    });
  }

  void After(std::uint64_t seq, std::chrono::milliseconds delay,
             std::function<void()> wake) override {
    if (seq != seq_ || writing_) return;
    if (stopping_) {
      net::post(stream_.get_executor(), std::move(wake));
      return;
    }
    wake_ = std::move(wake);
    const std::uint64_t park = ++park_;
    timer_.expires_after(delay);
    timer_.async_wait([self = self(), seq, park](const beast::error_code&) {
      // A reply, a newer wait or the stop has taken over.
      if (seq != self->seq_ || park != self->park_ || !self->wake_) return;
      auto due = std::move(self->wake_);
      self->wake_ = nullptr;
      due();
    });
  }

 private:
  std::shared_ptr<StreamConnection> self() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      lowest().expires_after(kRequestTimeout);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = self()](const beast::error_code& ec) {
                                if (ec) return self->close();  // not a TLS client, or one that left
                                self->readNext();
                              });
    } else {
      readNext();
    }
  }

  void readNext() {
    busy_ = false;
    writing_ = false;
    wake_ = nullptr;
    drain_ = false;
    if (stopping_) return close();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The header is refused (413) beyond what could be drained; the limit
    // for this body is set once its length is known.
    parser_->body_limit(kMaxDrainedBody);
    lowest().expires_after(fresh_ ? kRequestTimeout : kKeepAliveTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = self()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return onReadError(ec);
    busy_ = true;
    fresh_ = false;
    lowest().expires_after(kRequestTimeout);
    if (const auto length = parser_->content_length(); length && *length > kMaxBody) {
      drain_ = true;
    } else {
      parser_->body_limit(kMaxBody);
    }
    const auto& req = parser_->get();
    if (!parser_->is_done() && beast::iequals(req[bhttp::field::expect], "100-continue")) {
      auto goOn =
          std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *goOn,
                         [self = self(), goOn](beast::error_code written, std::size_t) {
                           if (written) return self->close();
                           self->readBody();
                         });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return onRequest();
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->onRequest();
                      });
  }

  void onReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::header_limit) return refuse(414);
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (quietEnd(ec)) return close();
    refuse(400);
  }

  // Answers a request the server could not read whole, and closes.
  void refuse(int status) {
    busy_ = true;
    keep_alive_ = false;
    head_ = false;
    std::string what = "request refused (status " + std::to_string(status) + ")";
    if (status == 400) what = "malformed HTTP request";
    if (status == 413) what = "request body too large: at most 1 MiB";
    if (status == 414) what = "request line too long";
    writeNow(textReply(status, what));
  }

  void onRequest() {
    lowest().expires_never();
    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.path = driversdk::PercentDecode(request.target.substr(0, request.target.find('?')));
    request.body = std::move(req.body());
    keep_alive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    ++seq_;
    if (drain_) {
      writeNow(textReply(413, "request body too large: at most 1 MiB"));
      return;
    }
    // Memory a large body took is given back.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    const Exchange ex = exchange(seq_);
    try {
      server_.handler(request, ex);
    } catch (const std::exception& e) {
      ex.Send(textReply(500, std::string("internal error: ") + e.what()));
    } catch (...) {
      ex.Send(textReply(500, "internal error"));
    }
  }

  void write(std::uint64_t seq, Reply reply) {
    if (seq != seq_ || !busy_ || writing_) return;
    writeNow(std::move(reply));
  }

  void writeNow(Reply reply) {
    writing_ = true;
    wake_ = nullptr;
    ++park_;
    timer_.cancel();
    const bool keep = keep_alive_ && !stopping_;
    auto fields = std::move(reply.headers);
    if (head_) fields.emplace_back("Accept-Ranges", "bytes");
    if (keep) {
      fields.emplace_back("Keep-Alive", kKeepAliveField);
    } else {
      fields.emplace_back("Connection", "close");
    }
    fields.emplace_back("Content-Length", std::to_string(reply.body.size()));
    if (!reply.content_type.empty()) fields.emplace_back("Content-Type", reply.content_type);
    // In the order of their names, letter case aside.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : fields) res_.insert(name, value);
    if (!head_) res_.body() = std::move(reply.body);
    lowest().expires_after(kWriteTimeout);
    bhttp::async_write(stream_, res_, [self = self(), keep](beast::error_code ec, std::size_t) {
      self->res_ = {};
      if (ec || !keep) return self->close();
      self->readNext();
    });
  }

  void close() {
    busy_ = false;
    wake_ = nullptr;
    ++park_;
    timer_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().close();
  }

  Stream stream_;
  Server::State& server_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::function<void()> wake_;  // the parked request's continuation
  std::uint64_t seq_ = 0;       // the request under way
  std::uint64_t park_ = 0;      // the wait under way
  bool fresh_ = true;           // no request read yet
  bool busy_ = false;           // between a request and the end of its reply
  bool writing_ = false;
  bool drain_ = false;  // the body is read only to be dropped
  bool keep_alive_ = true;
  bool head_ = false;
  bool stopping_ = false;
};

}  // namespace

void Exchange::Send(Reply reply) const { conn_->Send(seq_, std::move(reply)); }

void Exchange::After(std::chrono::milliseconds delay, std::function<void()> wake) const {
  conn_->After(seq_, delay, std::move(wake));
}

void Server::State::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors or memory: try again shortly rather than spin.
      accept_retry.expires_after(kAcceptRetry);
      accept_retry.async_wait([this](const beast::error_code& wait_ec) {
        if (!wait_ec && !stopping) accept();
      });
      return;
    }
    // Replies go out as soon as they are written, without waiting for the
    // acknowledgement of the previous segment.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> conn;
    if (tls) {
      conn = std::make_shared<StreamConnection<TlsStream>>(
          TlsStream(beast::tcp_stream(std::move(socket)), *tls), *this);
    } else {
      conn = std::make_shared<StreamConnection<beast::tcp_stream>>(
          beast::tcp_stream(std::move(socket)), *this);
    }
    conn->Start();
    accept();
  });
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(0ms); }

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, int port, Handler handler,
                                               int threads, const std::optional<TlsFiles>& tls) {
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->threads = std::max(threads, 1);
  beast::error_code ec;
  if (tls) {
    auto& ctx = state->tls.emplace(net::ssl::context::tls_server);
    ctx.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                    net::ssl::context::no_tlsv1_1);
    ctx.use_certificate_chain_file(tls->cert, ec);
    if (ec) return Fail("cannot load the TLS certificate " + tls->cert + ": " + ec.message());
    ctx.use_private_key_file(tls->key, net::ssl::context::pem, ec);
    if (ec) return Fail("cannot load the TLS key " + tls->key + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return Fail("the TLS key " + tls->key + " does not belong to the certificate " + tls->cert);
    }
  }
  tcp::endpoint endpoint;
  const auto address = net::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(state->ioc);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) return Fail("cannot resolve " + host);
    endpoint = found.begin()->endpoint();
  }
  auto& acceptor = state->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(ec.message());
  state->port = acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

int Server::port() const { return state_->port; }

void Server::Start() {
  State& s = *state_;
  s.work.emplace(s.ioc.get_executor());
  net::dispatch(s.acceptor.get_executor(), [&s] { s.accept(); });
  for (int i = 0; i < s.threads; ++i) s.runners.emplace_back([&s] { s.ioc.run(); });
}

void Server::Stop(std::chrono::milliseconds grace) {
  State& s = *state_;
  if (s.stopping.exchange(true)) return;
  if (s.runners.empty()) return;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.accept_retry.cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    const driversdk::MutexLock lock(s.mu);
    for (auto& [raw, weak] : s.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->Shutdown();
  open.clear();
  {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const driversdk::MutexLock lock(s.mu);
    while (!s.connections.empty() && s.mu.WaitUntil(s.drained, deadline)) {
    }
  }
  s.work.reset();
  s.ioc.stop();
  for (auto& t : s.runners) t.join();
  s.runners.clear();
}

}  // namespace devcore::http

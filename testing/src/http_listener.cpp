/*
 * Serves HTTP on a loopback port from handlers registered by method and path. One thread accepts,
 * and each connection gets a thread that reads a request, runs its handler with an HttpResponder
 * and finishes the reply, again and again while keep-alive holds. A handler either sets status and
 * body for a reply sent whole, or streams with WriteChunk. One mutex guards the connection list
 * and the flags by which Stop and the accept thread learn which sockets are still open and which
 * threads can be joined.
 */
#include "testkit/http_listener.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

#include "driversdk/text.hpp"

namespace testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// The decoded value of the first parameter `name` in `target`'s query.
bool FindParam(std::string_view target, std::string_view name, std::string* value) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Names are decoded before comparing, so %61=1 matches "a". In "a&b=2" the pair "a" has no
    // equals sign and yields an empty value.
    if (driversdk::QueryUnescape(pair.substr(0, eq)) != name) continue;
    if (value != nullptr) {
      *value = eq == std::string_view::npos ? std::string()
                                            : driversdk::QueryUnescape(pair.substr(eq + 1));
    }
    return true;
  }
  return false;
}

}  // namespace

// Gives the first match, ignoring case. A missing header and an empty one both give an empty
// string; HasHeader tells them apart.
std::string ServedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (driversdk::EqualFold(key, name)) return value;
  }
  return {};
}

bool ServedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (driversdk::EqualFold(header.first, name)) return true;
  }
  return false;
}

std::string ServedRequest::Param(std::string_view name) const {
  std::string value;
  FindParam(target, name, &value);
  return value;
}

bool ServedRequest::HasParam(std::string_view name) const {
  return FindParam(target, name, nullptr);
}

// One accepted connection, served on a thread of its own.
class HttpResponder::Connection {
 public:
  explicit Connection(tcp::socket accepted) : socket(std::move(accepted)) {}

  tcp::socket socket;
  std::thread thread;
  bool closed = false;  // guarded by the listener's mutex
  bool done = false;    // guarded by the listener's mutex: the thread has ended
};

HttpResponder::HttpResponder(Connection& connection, bool keepAlive)
    : connection_(connection), keepAlive_(keepAlive) {}

namespace {

void SetStatus(http::response_header<>& head, int status) {
  head.result(static_cast<unsigned>(status));
  // A status Beast does not know keeps an empty reason phrase.
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) head.reason("");
}

}  // namespace

// The first call sends the head, so `status` and `contentType` must be set before it, and `body`
// is not sent after it. An empty first call sends the head alone. False means that the connection
// failed.
bool HttpResponder::WriteChunk(std::string_view data) {
  boost::system::error_code ec;
  if (!streaming_) {
    streaming_ = true;
    http::response<http::empty_body> head;
    SetStatus(head, status);
    head.set(http::field::content_type, contentType);
    head.keep_alive(keepAlive_);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    http::write_header(connection_.socket, serializer, ec);
    if (ec) return false;
  }
  if (data.empty()) return true;  // an empty chunk would end the body
  asio::write(connection_.socket, http::make_chunk(asio::buffer(data.data(), data.size())), ec);
  return !ec;
}

bool HttpResponder::finish() {
  boost::system::error_code ec;
  if (streaming_) {
    asio::write(connection_.socket, http::make_chunk_last(), ec);
    return !ec;
  }
  http::response<http::string_body> reply;
  SetStatus(reply, status);
  reply.set(http::field::content_type, contentType);
  reply.keep_alive(keepAlive_);
  reply.body() = std::move(body);
  // Works out Content-Length from the body, so the body must be in place first.
  reply.prepare_payload();
  http::write(connection_.socket, reply, ec);
  return !ec;
}

class HttpListener::Impl {
 public:
  using Connection = HttpResponder::Connection;

  Impl(const HttpListenerOptions& options,
       const std::map<std::pair<std::string, std::string>, HttpHandler>& handlers)
      : options_(options), handlers_(handlers), acceptor_(io_) {}

  bool Listen(int* port) {
    boost::system::error_code ec;
    acceptor_.open(tcp::v4(), ec);
    if (!ec) acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor_.listen(64, ec);
    if (ec) return false;
    *port = acceptor_.local_endpoint().port();
    // Started last, so a failed Listen leaves no thread to join.
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
  }

  // Ends the accept thread first, then the connections. A handler must not call it, as it would
  // join its own thread. A second call returns at once.
  void Stop() {
    if (!acceptThread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes the accept; the acceptor is closed once its thread has ended.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
      for (auto& conn : connections_) {
        // A closed descriptor's number may already belong to something else, so it is left alone.
        if (!conn.closed) ::shutdown(conn.socket.native_handle(), SHUT_RDWR);
      }
    }
    // Joined without `mu_`, which the accept and connection threads take before they end.
    acceptThread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // No new connection comes now; each thread ends once its handler returns.
    for (auto& conn : connections_) conn.thread.join();
    connections_.clear();
  }

 private:
  void acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      reapLocked();
      if (stopping_) return;
      if (ec) {
        // These errors would come back on each try; others are retried.
        if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor) return;
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      Connection& conn = connections_.emplace_back(std::move(socket));
      // `mu_` is still held here, and the thread needs it to set `done`, so reapLocked never finds
      // `done` set before `thread` is assigned.
      conn.thread = std::thread([this, &conn] { serve(conn); });
    }
  }

  // Joins the threads of connections that have ended.
  void reapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      // The thread sets `done` while holding `mu_` and takes no lock after that, so joining it
      // here with `mu_` held cannot deadlock.
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits for the next request's first bytes; false when the connection
  // stayed idle for the idle timeout or was closed.
  bool waitForRequest(Connection& conn) {
    pollfd p{conn.socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(options_.idleTimeout.count())) == 1;
  }

  void serve(Connection& conn) {
    boost::beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      // Bytes of the next request may have come with the last one and sit in `buffer`, where poll
      // would not see them. The idle timeout does not apply to a connection's first request.
      if (!first && buffer.size() == 0 && !waitForRequest(conn)) break;
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::uint64_t{64} << 20);  // the tests send a few MiB at most
      boost::system::error_code ec;
      http::read(conn.socket, buffer, parser, ec);
      if (ec) break;
      const auto& message = parser.get();

      ServedRequest req;
      req.method = std::string(message.method_string());
      req.target = std::string(message.target());
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& field : message) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.body = message.body();
      boost::system::error_code endpointError;
      const auto remote = conn.socket.remote_endpoint(endpointError);
      if (!endpointError) req.remotePort = remote.port();

      const bool keepAlive = options_.keepAlive && message.keep_alive();
      HttpResponder res(conn, keepAlive);
      // The match is exact, and the query is not part of `path`: "/a?x=1" looks up "/a".
      const auto handler = handlers_.find({req.method, req.path});
      if (handler != handlers_.end()) {
        handler->second(req, res);
      } else {
        res.status = 404;
        res.body.clear();
      }
      if (!res.finish() || !keepAlive) break;
    }
    boost::system::error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Marking and closing under one lock keeps Stop from shutting down a descriptor that has just
    // been closed.
    std::lock_guard lock(mu_);
    conn.closed = true;
    conn.socket.close(ignored);
    conn.done = true;
  }

  const HttpListenerOptions& options_;
  // The connection threads read the map without a lock, so handlers are to be added before Start.
  const std::map<std::pair<std::string, std::string>, HttpHandler>& handlers_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread acceptThread_;
  std::mutex mu_;
  bool stopping_ = false;
  // A list keeps its elements in place as others come and go; each thread holds a reference to its
  // own.
  std::list<HttpResponder::Connection> connections_;
};

HttpListener::HttpListener(HttpListenerOptions options) : options_(options) {}

HttpListener::~HttpListener() { Stop(); }

void HttpListener::Handle(std::string method, std::string path, HttpHandler handler) {
  handlers_[{std::move(method), std::move(path)}] = std::move(handler);
}

bool HttpListener::Start() {
  impl_ = std::make_unique<Impl>(options_, handlers_);
  if (!impl_->Listen(&port_)) {
    impl_.reset();
    return false;
  }
  return true;
}

void HttpListener::Stop() {
  if (impl_ != nullptr) impl_->Stop();
}

}  // namespace testkit

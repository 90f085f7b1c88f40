// An event-driven HTTP/1.1 server on Boost.Beast and Asio. A few threads
// run every connection; a request that has to wait (a long poll, a reply
// delayed on purpose) is parked with a timer and answered later, from any
// thread, without holding a thread meanwhile. Beast parses the requests and
// writes the replies.
//
// Every reply carries Content-Length and Content-Type; a kept-alive
// connection is announced with "Keep-Alive: timeout=2, max=100000" and
// closed after 2 s without a request. Requests the server itself refuses:
// a malformed request gets 400, a request line over 8 KiB 414, a body over
// 1 MiB 413, each with a text that says so.
//
// Given a certificate and key, every connection speaks TLS (1.2 or 1.3): the
// handshake comes first and is bounded like a first request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driversdk/error.hpp"

namespace devcore::http {

struct Request {
  std::string method;  // as sent: "GET", "PUT", ...
  std::string target;  // as sent: "/path?query"
  std::string path;    // the target before "?", percent-decoded
  std::string body;
};

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  // More header fields (Cache-Control, Allow); Content-Length, Content-Type
  // and the connection's fields are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Connection;

// One request under way; copies refer to the same request.
class Exchange {
 public:
  // Answers the request; may be called from any thread. Only the first
  // call counts; it ends a wait that After started.
  void Send(Reply reply) const;

  // Parks the request: `wake` runs on the connection's own thread of
  // control once `delay` has passed, or at once when the server stops,
  // unless the request was answered first. To be called from the handler or
  // from a `wake` (one wait at a time).
  void After(std::chrono::milliseconds delay, std::function<void()> wake) const;

 private:
  friend class Connection;
  Exchange(std::shared_ptr<Connection> conn, std::uint64_t seq)
      : conn_(std::move(conn)), seq_(seq) {}
  std::shared_ptr<Connection> conn_;
  std::uint64_t seq_;
};

// Gets every request the server parsed, on the connection's own thread of
// control; it answers through the exchange, now or later. An exception it
// throws is answered with 500.
using Handler = std::function<void(const Request&, const Exchange&)>;

// The PEM files of a TLS server: its certificate (with the chain after it)
// and its private key.
struct TlsFiles {
  std::string cert;
  std::string key;
};

class Server {
 public:
  // Listens on `host`:`port` (port 0: a free port); `threads` run it once
  // Start is called. Fails when the TLS files cannot be loaded, naming them.
  static driversdk::Result<std::unique_ptr<Server>> Listen(
      const std::string& host, int port, Handler handler, int threads,
      const std::optional<TlsFiles>& tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  void Start();

  // Stops accepting, wakes every parked request, lets the replies under way
  // be written for up to `grace`, closes every connection and joins the
  // threads. Requests still parked after that are dropped.
  void Stop(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace devcore::http

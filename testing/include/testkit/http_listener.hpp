// A scripted HTTP/1.1 server on a free port of 127.0.0.1 (Boost.Beast, one
// thread per connection): the test registers a handler per method and path
// before Start, and each handler answers what it is given, at once, later
// (it may block until the test lets it go) or piece by piece (chunked).
// A request for a path with no handler gets 404.
//
// Stop closes the listener and every open connection, then waits for the
// connection threads: a handler that blocks must be let go by the test
// first (its own flag, as the loopback core's holds are).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

// One request as the listener read it.
struct ServedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query exactly as sent
  std::string path;    // `target` up to the "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;  // the client end's port

  // The first header of that name (case-insensitive); "" when there is none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The query parameter `name`, percent-decoded ("+" is a blank); "" when
  // the query does not hold it.
  std::string Param(std::string_view name) const;
  bool HasParam(std::string_view name) const;
};

// What a handler answers. Without WriteChunk, the reply (status, content
// type, body with its length) goes when the handler returns. WriteChunk
// sends the head with chunked transfer at once, and each piece at once; the
// last chunk goes when the handler returns.
class HttpResponder {
 public:
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;

  // Sends `data` now as one chunk (the head first, on the first call).
  // False when the connection is gone.
  bool WriteChunk(std::string_view data);

  class Connection;
  HttpResponder(Connection& connection, bool keepAlive);

 private:
  friend class HttpListener;
  bool finish();

  Connection& connection_;
  bool keepAlive_;
  bool streaming_ = false;
};

using HttpHandler = std::function<void(const ServedRequest&, HttpResponder&)>;

struct HttpListenerOptions {
  // Serve several requests per connection. Off, every reply carries
  // "Connection: close" and its connection ends with it.
  bool keepAlive = true;
  // How long a kept connection may wait for its next request before the
  // listener closes it.
  std::chrono::milliseconds idleTimeout{5000};
};

class HttpListener {
 public:
  explicit HttpListener(HttpListenerOptions options = {});
  ~HttpListener();  // Stop
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Registers `handler` for requests with `method` whose path is `path`
  // (the query does not count). Before Start only.
  void Handle(std::string method, std::string path, HttpHandler handler);

  // Binds a free port and serves; false when no port could be bound.
  bool Start();
  // Closes the listener and every connection, and waits for their threads.
  // Idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  class Impl;

 private:
  HttpListenerOptions options_;
  std::map<std::pair<std::string, std::string>, HttpHandler> handlers_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testkit

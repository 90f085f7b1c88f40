// An HTTP/1.1 client on Boost.Beast's parser and plain sockets (a reply that
// comes whole in one read, as a plain 200 with a Content-Length, is read by a
// short reader of its own that reads it as Beast would). Do() sends one
// request bound to a Context and returns the reply with its whole body, or an
// error when no reply arrived. Keep-alive connections are reused: each thread
// keeps the connections of its finished requests (whichever client made
// them), so a thread that calls again reuses its connection. A request is
// written to the wire once, except that one which only reads (GET, HEAD,
// OPTIONS, TRACE without a body) goes once more over a new connection when
// the server drops a kept one before replying. Redirects are not followed.
// Safe for concurrent use.
//
// A new connection tries the host's addresses as RFC 8305 ("Happy Eyeballs")
// says: in getaddrinfo's order with the address families taking turns, the
// next 250 ms after the one before while that one goes on, or at once when
// one fails; the first to connect wins and the others are closed. A failed
// connect reports the last failure ("dial tcp 127.0.0.1:80: connect:
// Connection refused").
//
// When a request's deadline (the client's limit or the Context's) ends while
// its new connection is still being made (connect, TLS handshake) or before
// any byte of its reply has come, the request fails as always, but the
// connection is finished on one background thread of the process (started
// when first needed): the late reply is read to its end and dropped. The
// next request of the same thread to the same scheme, host and port takes
// it, or waits for it within its own deadline, instead of dialling again.
// At most one connection per thread and key is finished so, at most 8 in the
// process; each is closed 5 s after its request gave it up unless taken by
// then, and when its thread ends. A cancel closes the connection at once.
// Taken, it is checked as every kept connection is.
//
// A kept connection is used again only when nothing waits to be read on it:
// it is looked at before the request, with a poll of its own, unless the
// thread has just come out of a wait on a StopSignal (driversdk/sync.hpp),
// which watches the thread's kept connections while it waits and drops the
// ones that turn readable. A loop that waits on a StopSignal and then asks
// makes three system calls for a request on a kept connection: the write, the
// wait for the reply (bounded by the deadline), the read. A request like the
// thread's one before allocates nothing on the way (the request's head, the
// URL, the connection's buffers); the reply's texts do unless the caller
// hands in an HttpResponse to reuse.
//
// https URLs go over TLS 1.2 or 1.3 (OpenSSL), with the same deadline and
// cancel over the handshake. The server's certificate is verified against the
// system's trust store (the hashed directory /etc/ssl/certs), or the file and
// directory that SSL_CERT_FILE and SSL_CERT_DIR name, and must be for the
// URL's host name or address; there is no way to turn that off. Trust is
// loaded on the first https request, so a process that speaks only http sets
// up nothing of TLS. A failed verification says why:
//   Get "https://core:8443/v1/devices?id=x": tls: failed to verify certificate:
//   x509: certificate is valid for other.example, not core
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driversdk/context.hpp"
#include "driversdk/error.hpp"

namespace driversdk {

// Every member has a default, so that a designated initializer names only
// what it sets.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // code and reason phrase as the server sent them: "404 Not Found"
  std::string body;    // what was read of the body
  // Set when the body could not be read to its end (connection lost, limit or
  // deadline reached after the status line arrived); `body` then holds the
  // part that was read.
  std::optional<Error> bodyError;
};

class HttpClient {
 public:
  // `overallLimit` bounds each request as a whole (connect, send, wait,
  // read the body); none (or zero or less) means only the Context bounds it.
  explicit HttpClient(std::optional<std::chrono::milliseconds> overallLimit = std::nullopt);

  // The process-wide shared client, without overall limit.
  static HttpClient& Shared();

  std::optional<std::chrono::milliseconds> OverallLimit() const { return overallLimit_; }

  // Fails when the request cannot be made (a malformed URL, or a scheme other
  // than http and https), when no reply arrives (no connection, the overall limit
  // or the Context's deadline reached, the Context cancelled). The error of a
  // Context that ended carries ErrorCode::Canceled or DeadlineExceeded:
  //   Get "http://127.0.0.1:8090/v1/devices?id=x": context deadline exceeded
  // The overall limit gives ErrorCode::Unknown, "... client timeout of N ms
  // exceeded": it is the client's bound, not the Context's. Every message
  // begins with the method and the quoted URL. A failure after the status line
  // and headers arrived is no error: the reply comes back with `bodyError`.
  // A cancel ends the request at once: its connection is closed. A deadline
  // ends it as promptly; its connection may live on (see above).
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  // Told once the final status line and header have arrived and each time
  // more of the body has arrived, with the reply so far (its status and the
  // body read up to now). Returning true ends the reading there: the reply
  // comes back with that body and no `bodyError`, and its connection is
  // closed rather than kept. A reply that is complete before the caller has
  // been told comes back as it is.
  using BodyProgress = std::function<bool(const HttpResponse& soFar)>;
  [[nodiscard]] Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                                        const BodyProgress& enough) const;

  // As Do, with the reply put into `resp`, whose texts keep their storage:
  // a caller that hands in the same HttpResponse each time allocates nothing
  // for replies no longer than those before. Fails as Do does (`resp` then
  // holds nothing of use); success means that `resp` holds a reply, with or
  // without `bodyError`.
  [[nodiscard]] Result<void> Do(const Context& ctx, const HttpRequest& req, HttpResponse& resp,
                                const BodyProgress& enough = nullptr) const;

 private:
  std::optional<std::chrono::milliseconds> overallLimit_;
};

}  // namespace driversdk

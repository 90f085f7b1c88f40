// TLS for the HTTP client: OpenSSL on a connected Socket's descriptor. Every
// wait is the socket's own (the deadline and the Waker), so the handshake and
// each read and write are bounded and cancelled like plain ones.
//
// The peer is always verified: against the system's trust store (the hashed
// directory /etc/ssl/certs that update-ca-certificates maintains), or where
// SSL_CERT_FILE and SSL_CERT_DIR point, with the host checked against the
// certificate's subjectAltName entries (never its subject's common name): a
// name against its DNS names, an address (whatever AddressOf reads as one,
// the address the dial connected to) against its IP addresses. Names are
// sent as SNI, without the trailing dot of a fully qualified name (which
// the check drops too, while the dial resolves the name as given);
// addresses are not sent. If OpenSSL refuses the name or address to check,
// the handshake fails rather than going ahead without the check.
//
// The trust store is the process's, shared by every thread: made at the
// first https request (nothing of TLS is set up before it), and made anew,
// so that an owner needs no restart, after it failed to load, or after a
// verification failed in a way that a renewed authority mends (no issuer
// in the store, or one with another key under the same subject; a
// certificate of the chain out of its time), but not for a name that does
// not match. A store is made anew no sooner than 5 s after the last one,
// except after such a failure when SSL_CERT_FILE or the certificate
// directory changed (was replaced or written, had entries added or
// removed, or the variables name others now): then at once. A request costs
// no look at the files; only such a failure does (a stat or two).
// Handshakes under way keep the store they began with.
//
// The handshake can be continued later (TlsHandshake): one that its request
// stopped waiting for at its deadline goes on where it was, on another
// thread if need be (one thread at a time).
#pragma once

#include <memory>
#include <string>

#include "http_socket.hpp"

struct ssl_st;

namespace driversdk::http_detail {

// How long a trust store is kept at least before a request makes it anew
// (after it failed to load, or after a verification failure of the kinds
// above with unchanged files): 5 s unless a test sets it. Setting it also
// drops the store there is, so that the next request makes a fresh one.
void SetTrustRetryAfter(Clock::duration after);

class TlsHandshake;

class TlsStream {
 public:
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Runs the client handshake over `socket` for `host` (TlsHandshake's
  // Begin and Continue). Fails with a text that says what went wrong ("tls:
  // failed to verify certificate: x509: certificate signed by unknown
  // authority ..."), or with the Timeout or Woken of the wait that the
  // deadline or the Waker ended.
  static IoResult<TlsStream> Handshake(Socket socket, const std::string& host,
                                       const Deadline& deadline, const Waker& waker);

  // For a stream that nobody reads from since its handshake (made in the
  // background and waiting to be taken): takes in, without waiting, the
  // records the server sent since, which TLS 1.3 servers do after the
  // handshake (session tickets), and says whether the stream is still
  // quiet: no application data, no end, no failure (Unusable), and no part
  // of a record that waits for the rest (RecordUnderWay). Application data
  // is left where it is.
  enum class AfterHandshake { Quiet, RecordUnderWay, Unusable };
  AfterHandshake ReadAfterHandshake();

  // As Socket's: sends all of `parts`; reads what is there, 0 at the end of
  // the stream.
  IoResult<void> SendAll(std::span<const iovec> parts, const Deadline& deadline,
                         const Waker& waker);
  IoResult<std::size_t> Receive(char* buf, std::size_t size, const Deadline& deadline,
                                const Waker& waker);

  int Fd() const { return socket_.Fd(); }
  // True when OpenSSL holds bytes read from the socket that no caller has
  // taken yet: decrypted ones, or records (or parts of one) read ahead.
  bool HoldsBytes() const;

 private:
  friend class TlsHandshake;
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  TlsStream(Socket socket, std::unique_ptr<ssl_st, SslFree> ssl);

  Socket socket_;
  std::unique_ptr<ssl_st, SslFree> ssl_;  // released before the socket closes
  std::string pendingWrite_;              // what SSL_write must be given again after a wait
  bool drainedAfterWake_ = false;
};

// A client handshake under way. Begin sets it up, Step takes it as far as
// it goes without waiting, Continue steps and waits; Finish gives the stream
// once it is done. One thread at a time; it may move between threads.
class TlsHandshake {
 public:
  // Sets up the handshake over `socket` for `host` (trust, SNI, the name or
  // address to verify); nothing is sent yet. Fails as Handshake does when
  // that cannot be set up.
  static IoResult<TlsHandshake> Begin(Socket socket, const std::string& host);

  // Without waiting: true once the handshake is done, false while it waits
  // for Events() on Fd(); the failure as Handshake reports it.
  IoResult<bool> Step();
  short Events() const { return events_; }
  int Fd() const { return socket_.Fd(); }

  // Steps and waits until done; Timeout at the deadline and Woken on a wake
  // leave the handshake where it was, to be continued.
  IoResult<void> Continue(const Deadline& deadline, const Waker& waker);

  // The stream, once Step or Continue said the handshake is done.
  TlsStream Finish() &&;

 private:
  TlsHandshake(Socket socket, std::unique_ptr<ssl_st, TlsStream::SslFree> ssl, std::string shown,
               std::string san);

  Socket socket_;
  std::unique_ptr<ssl_st, TlsStream::SslFree> ssl_;  // released before the socket closes
  std::string shown_;  // what a failed check says it wanted ("127.0.0.1 (127.1)")
  std::string san_;    // the subjectAltName entry that would match ("IP:127.0.0.1")
  short events_ = POLLOUT;
};

}  // namespace driversdk::http_detail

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
// sent as SNI; addresses are not. If OpenSSL refuses the name or address to
// check, the handshake fails rather than going ahead without the check.
// Nothing of TLS is set up before the first https request of the process.
#pragma once

#include <memory>
#include <string>

#include "http_socket.hpp"

struct ssl_st;

namespace driversdk::http_detail {

// How long a trust store that failed to load (a bad SSL_CERT_FILE) is kept
// before a request loads it again: 5 s unless a test sets it. A store that
// loaded is kept for the life of the process.
void SetTrustRetryAfter(Clock::duration after);

class TlsStream {
 public:
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  // Runs the client handshake over `socket` for `host`. Fails with a text
  // that says what went wrong ("tls: failed to verify certificate: x509:
  // certificate signed by unknown authority ..."), or with the Timeout or
  // Woken of the wait that the deadline or the Waker ended.
  static IoResult<TlsStream> Handshake(Socket socket, const std::string& host,
                                       const Deadline& deadline, const Waker& waker);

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
  struct SslFree {
    void operator()(ssl_st* ssl) const;
  };
  TlsStream(Socket socket, std::unique_ptr<ssl_st, SslFree> ssl);

  Socket socket_;
  std::unique_ptr<ssl_st, SslFree> ssl_;  // released before the socket closes
  std::string pendingWrite_;              // what SSL_write must be given again after a wait
  bool drainedAfterWake_ = false;
};

}  // namespace driversdk::http_detail

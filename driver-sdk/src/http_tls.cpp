#include "http_tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "driversdk/thread_annotations.hpp"

namespace driversdk::http_detail {
namespace {

std::unexpected<IoError> Failed(std::string text, bool peerClosed = false) {
  return std::unexpected(IoError{IoError::Kind::Failed, std::move(text), peerClosed});
}

// The reason of the newest OpenSSL error on this thread ("wrong version
// number"), or `fallback` when there is none.
std::string OpensslReason(std::string_view fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

// ---- the socket under OpenSSL ----------------------------------------------

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has closed; this one sends with MSG_NOSIGNAL, so the
// process needs no signal disposition of its own. The descriptor stays the
// Socket's: the BIO never closes it.
struct SocketBio {
  int fd = -1;
  // Reads from the socket left to the SSL call under way; -1: any number.
  int readsLeft = -1;
};

SocketBio& StateOf(BIO* bio) { return *static_cast<SocketBio*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t n =
      ::send(StateOf(bio).fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  SocketBio& state = StateOf(bio);
  if (state.readsLeft == 0) {  // as if the socket had nothing more
    BIO_set_retry_read(bio);
    return -1;
  }
  if (state.readsLeft > 0) --state.readsLeft;
  const ssize_t n = ::recv(state.fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "driversdk socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_destroy(m, BioDestroy);
    return m;
  }();
  return method;
}

// A BIO on `fd`, or null when there is no memory for one.
BIO* NewSocketBio(int fd) {
  auto state = std::unique_ptr<SocketBio>(new (std::nothrow) SocketBio{fd});
  BIO* bio = state ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, state.release());
  BIO_set_init(bio, 1);
  return bio;
}

// For one SSL_read or SSL_write: the socket is read at most once. OpenSSL
// handles a record that is not application data (a session ticket, a key
// update) inside the call and reads on, so a peer that sends such records
// without end could otherwise keep the call inside OpenSSL for as long as
// it likes; this way the call ends with "wants to read" and the caller
// checks its deadline and Waker before the next one. The handshake is not
// limited: what a server may send in it is bounded, and it ends.
class OneReadPerCall {
 public:
  explicit OneReadPerCall(SSL* ssl) : state_(StateOf(SSL_get_rbio(ssl))) { state_.readsLeft = 1; }
  ~OneReadPerCall() { state_.readsLeft = -1; }
  OneReadPerCall(const OneReadPerCall&) = delete;
  OneReadPerCall& operator=(const OneReadPerCall&) = delete;

 private:
  SocketBio& state_;
};

// Without waiting: Timeout once the deadline has passed, Woken while a wake
// is pending.
IoResult<void> CheckNow(const Deadline& deadline, const Waker& waker) {
  if (deadline && Clock::now() >= *deadline) {
    return std::unexpected(IoError{IoError::Kind::Timeout, "timeout", false});
  }
  pollfd woken{waker.Fd(), POLLIN, 0};
  if (::poll(&woken, 1, 0) > 0 && woken.revents != 0) {
    return std::unexpected(IoError{IoError::Kind::Woken, "woken", false});
  }
  return {};
}

// ---- trust ------------------------------------------------------------------

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::string EnvPath(const char* name) {
  const char* value = ::secure_getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// What stat(2) said of a file or directory of the store: enough to tell that
// it was replaced, written or (a directory) had entries added or removed.
struct Stamp {
  int error = 0;  // errno of a stat that failed
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Stamp{.error = errno};
  auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return Stamp{.device = st.st_dev,
               .inode = st.st_ino,
               .size = st.st_size,
               .modifiedNs = ns(st.st_mtim),
               .changedNs = ns(st.st_ctim)};
}

// Where the store is read from, and how its file and directories looked.
struct Sources {
  std::string file;  // SSL_CERT_FILE, "" when not set
  std::string dir;   // SSL_CERT_DIR or the default; OpenSSL reads a list split at ':'
  std::vector<Stamp> stamps;
  bool operator==(const Sources&) const = default;
};

// Two stats or so; read before the files themselves, so that a change made
// while they are read shows as a change later.
Sources SourcesNow() {
  Sources sources{
      EnvPath(X509_get_default_cert_file_env()), EnvPath(X509_get_default_cert_dir_env()), {}};
  if (sources.dir.empty()) sources.dir = X509_get_default_cert_dir();
  if (!sources.file.empty()) sources.stamps.push_back(StampOf(sources.file));
  for (std::size_t from = 0; from <= sources.dir.size();) {
    const std::size_t to = std::min(sources.dir.find(':', from), sources.dir.size());
    if (to > from) sources.stamps.push_back(StampOf(sources.dir.substr(from, to - from)));
    from = to + 1;
  }
  return sources;
}

// The process's client context, or why there is none, and what it was
// made from.
struct Trust {
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  std::string error;
  Sources sources;
};

// The certificate directory is looked up by hash as certificates need it, so
// only the authorities a server's chain names are ever loaded (and then kept
// by the context: a certificate replaced under the same name is not read
// again); a bundle named by SSL_CERT_FILE is read whole.
Trust MakeTrust(Sources sources) {
  Trust trust;
  trust.sources = std::move(sources);
  trust.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!trust.ctx || SocketMethod() == nullptr) {
    trust.error = "tls: cannot set up: " + OpensslReason("out of memory");
    trust.ctx.reset();
    return trust;
  }
  SSL_CTX* ctx = trust.ctx.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // AUTO_RETRY: a record that is not application data (a session ticket)
  // is handled inside SSL_read, which then reads on (at most once from the
  // socket: OneReadPerCall); so "wants to read" never means "call me again
  // at once" without the socket having had its say.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY);
  // A record is read with one recv, not one for its header and one for the
  // rest: a lookup every 250 ms makes the difference at idle.
  SSL_CTX_set_read_ahead(ctx, 1);
  // A server that closes without close_notify ends the stream: the HTTP
  // framing (Content-Length, chunks) tells a cut-off reply, as over plain TCP.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  const std::string& file = trust.sources.file;
  if (!file.empty() && SSL_CTX_load_verify_file(ctx, file.c_str()) != 1) {
    trust.error = "tls: cannot load certificates from " + file +
                  " (SSL_CERT_FILE): " + OpensslReason("no certificate found");
    trust.ctx.reset();
    ERR_clear_error();
    return trust;
  }
  const std::string& dir = trust.sources.dir;
  if (SSL_CTX_load_verify_dir(ctx, dir.c_str()) != 1) {
    trust.error = "tls: cannot use certificate directory " + dir + ": " +
                  OpensslReason("cannot add directory");
    trust.ctx.reset();
  }
  ERR_clear_error();
  return trust;
}

// A store is made anew no sooner than this after the last one: after it
// failed to load (so that an owner who fixes SSL_CERT_FILE needs no
// restart), or after a verification failed in a way a renewed authority
// mends (Distrust). The requests in between use the store there is.
constexpr Clock::duration kRemakeAfter = std::chrono::seconds(5);

// Whether a verification that failed with `result` may pass with the
// authorities as they are on disk now: the issuer is not in the store (or
// is there with another key, under the same subject), or a certificate of
// the chain is out of its time (the authority renewed in place). A name
// that does not match, or a certificate for another purpose, is the
// server's; the store checks no revocation lists, so none of those
// failures arise.
// The failures shown as "certificate signed by unknown authority".
bool UnknownAuthority(long result) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

bool RenewalMayMend(long result) {
  if (UnknownAuthority(result)) return true;
  switch (result) {
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return true;
    default:
      return false;
  }
}

// The process's trust: made at the first https request, and made anew after
// it failed to load, or after a verification with it failed in a way that a
// renewed authority mends, at most every kRemakeAfter unless its files
// changed. A handshake holds the context it began with (the SSL counts a
// reference), so a store replaced under it is freed only after it.
class TrustStore {
 public:
  std::shared_ptr<const Trust> Get() DRIVERSDK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool due = Clock::now() - madeAt_ >= remakeAfter_;
    if (!trust_ || ((!trust_->ctx || stale_) && due)) Remake();
    return trust_;
  }

  // A verification with `ctx` failed in a way a renewed authority mends:
  // the store is made anew now if it is old enough or its files changed,
  // otherwise by the first request once it is old enough. A context that is
  // no longer the store's changes nothing.
  void Distrust(const SSL_CTX* ctx) DRIVERSDK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!trust_ || trust_->ctx.get() != ctx) return;
    if (Clock::now() - madeAt_ >= remakeAfter_ || SourcesNow() != trust_->sources) {
      Remake();
    } else {
      stale_ = true;
    }
  }

  void SetRemakeAfter(Clock::duration after) DRIVERSDK_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    remakeAfter_ = after;
    trust_.reset();
  }

 private:
  void Remake() DRIVERSDK_REQUIRES(mu_) {
    trust_ = std::make_shared<const Trust>(MakeTrust(SourcesNow()));
    madeAt_ = Clock::now();
    stale_ = false;
  }

  Mutex mu_;
  std::shared_ptr<const Trust> trust_ DRIVERSDK_GUARDED_BY(mu_);
  Clock::time_point madeAt_ DRIVERSDK_GUARDED_BY(mu_);
  bool stale_ DRIVERSDK_GUARDED_BY(mu_) = false;
  Clock::duration remakeAfter_ DRIVERSDK_GUARDED_BY(mu_) = kRemakeAfter;
};

TrustStore& ProcessTrust() {
  static TrustStore store;
  return store;
}

// ---- verification failures ---------------------------------------------------

// "2026-12-16T00:21:36Z"
std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable time";
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return out;
}

// The names and addresses the certificate is for: its subjectAltName
// entries.
std::string NamesOf(X509* cert) {
  std::string names;
  auto add = [&names](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      add(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<std::size_t>(ASN1_STRING_length(s))));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      const int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
      if (::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) add(text);
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// The subject's common name, "" when it has none.
std::string CommonNameOf(X509* cert) {
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
    return cn;
  }
  return "";
}

// What the handshake checks the certificate for.
struct Expected {
  std::string shown;  // "localhost"; "127.0.0.1 (127.1)" for an address written otherwise
  std::string san;    // the subjectAltName entry that would match: "DNS:localhost", "IP:127.0.0.1"
};

// The name a host name is sent as SNI and checked as: without the one
// trailing dot of a fully qualified name ("core.test." is core.test), which
// SNI may not carry and no certificate names. The dial still resolves the
// name as given.
std::string NameToCheck(const std::string& host) {
  return host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
}

// What a failed verification means for the person reading the log.
std::string VerifyText(SSL* ssl, long result, const Expected& expected) {
  const std::string prefix = "tls: failed to verify certificate: x509: ";
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  if (UnknownAuthority(result)) {
    return prefix + "certificate signed by unknown authority (" +
           X509_verify_cert_error_string(result) + ")";
  }
  switch (result) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      const std::string names = leaf != nullptr ? NamesOf(leaf) : std::string();
      const std::string cn = leaf != nullptr ? CommonNameOf(leaf) : std::string();
      if (names.empty() && !cn.empty()) {
        return prefix + "certificate names no subjectAltName, only the common name " + cn +
               ", which is not used to match names; issue it again with subjectAltName " +
               expected.san;
      }
      if (names.empty()) {
        return prefix + "certificate is not valid for any names, but wanted to match " +
               expected.shown;
      }
      return prefix + "certificate is valid for " + names + ", not " + expected.shown;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      const bool expired = result == X509_V_ERR_CERT_HAS_EXPIRED;
      std::string text =
          prefix + (expired ? "certificate has expired" : "certificate is not yet valid");
      // The first certificate of the chain that is out of its time.
      for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        const ASN1_TIME* bound = expired ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert);
        const int cmp = X509_cmp_current_time(bound);
        if (expired ? cmp < 0 : cmp > 0) {
          text += (expired ? ": valid until " : ": valid from ") + TimeText(bound);
          break;
        }
      }
      return text;
    }
    default:
      return prefix + X509_verify_cert_error_string(result);
  }
}

// Why the handshake failed, once OpenSSL gave up on it.
std::string HandshakeText(SSL* ssl, int sslError, int savedErrno, const Expected& expected) {
  if (const long result = SSL_get_verify_result(ssl); result != X509_V_OK) {
    return VerifyText(ssl, result, expected);
  }
  if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) {
    return "tls: handshake: " + std::string(std::strerror(savedErrno));
  }
  if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN ||
      ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return "tls: handshake: EOF";
  }
  return "tls: handshake failed: " + OpensslReason("unknown error");
}

}  // namespace

void TlsStream::SslFree::operator()(ssl_st* ssl) const { SSL_free(ssl); }

TlsStream::TlsStream(Socket socket, std::unique_ptr<ssl_st, SslFree> ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {}
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

void SetTrustRetryAfter(Clock::duration after) { ProcessTrust().SetRemakeAfter(after); }

bool TlsStream::HoldsBytes() const { return SSL_has_pending(ssl_.get()) == 1; }

IoResult<TlsStream> TlsStream::Handshake(Socket socket, const std::string& host,
                                         const Deadline& deadline, const Waker& waker) {
  auto handshake = TlsHandshake::Begin(std::move(socket), host);
  if (!handshake) return std::unexpected(std::move(handshake.error()));
  if (auto done = handshake->Continue(deadline, waker); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return std::move(*handshake).Finish();
}

TlsStream::AfterHandshake TlsStream::ReadAfterHandshake() {
  // A peek takes in records that are not application data (OpenSSL handles
  // them inside, SSL_MODE_AUTO_RETRY reading on) and leaves application
  // data in place.
  // One socket read at most, so that a flood of such records cannot hold
  // the caller (the finisher's thread) inside OpenSSL.
  ERR_clear_error();
  const OneReadPerCall once(ssl_.get());
  char byte = 0;
  std::size_t n = 0;
  if (SSL_peek_ex(ssl_.get(), &byte, 1, &n) == 1) return AfterHandshake::Unusable;
  const int err = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  if (err != SSL_ERROR_WANT_READ) return AfterHandshake::Unusable;
  return SSL_has_pending(ssl_.get()) == 1 ? AfterHandshake::RecordUnderWay : AfterHandshake::Quiet;
}

TlsHandshake::TlsHandshake(Socket socket, std::unique_ptr<ssl_st, TlsStream::SslFree> ssl,
                           std::string shown, std::string san)
    : socket_(std::move(socket)),
      ssl_(std::move(ssl)),
      shown_(std::move(shown)),
      san_(std::move(san)) {}

IoResult<TlsHandshake> TlsHandshake::Begin(Socket socket, const std::string& host) {
  ERR_clear_error();
  // The SSL holds a reference to the context: a store replaced later does
  // not pull it away.
  const std::shared_ptr<const Trust> trust = ProcessTrust().Get();
  if (!trust->ctx) return Failed(trust->error);
  std::unique_ptr<ssl_st, TlsStream::SslFree> ssl(SSL_new(trust->ctx.get()));
  // The Socket owns the descriptor and outlives the BIO.
  BIO* bio = ssl ? NewSocketBio(socket.Fd()) : nullptr;
  if (bio == nullptr) return Failed("tls: cannot set up: " + OpensslReason("out of memory"));
  SSL_set_bio(ssl.get(), bio, bio);

  // An address is checked as the address the dial connected to, in its
  // canonical text; the certificate holds addresses as bytes, so any text
  // of the same address matches the same entries. A name (NameToCheck) goes
  // as SNI and is matched against the certificate's DNS names only, never
  // its subject's common name. Should OpenSSL refuse the expected name or
  // address, the handshake does not go ahead without it.
  const std::optional<std::string> address = AddressOf(host);
  const std::string name = NameToCheck(host);
  Expected expected{name, "DNS:" + name};
  if (address) {
    expected = {*address == host ? host : *address + " (" + host + ")", "IP:" + *address};
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), address->c_str()) != 1) {
      ERR_clear_error();
      return Failed("tls: cannot check the certificate for the address " + expected.shown);
    }
  } else {
    // An empty name would set no check at all.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (name.empty() || SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      ERR_clear_error();
      return Failed("tls: cannot check the certificate for the name " + host);
    }
  }

  return TlsHandshake(std::move(socket), std::move(ssl), std::move(expected.shown),
                      std::move(expected.san));
}

IoResult<bool> TlsHandshake::Step() {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_connect(ssl_.get());
  if (rc == 1) return true;
  const int err = SSL_get_error(ssl_.get(), rc);
  const int savedErrno = errno;
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    events_ = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return false;
  }
  std::string text = HandshakeText(ssl_.get(), err, savedErrno, Expected{shown_, san_});
  ERR_clear_error();
  if (RenewalMayMend(SSL_get_verify_result(ssl_.get()))) {
    ProcessTrust().Distrust(SSL_get_SSL_CTX(ssl_.get()));
  }
  return Failed(std::move(text));
}

IoResult<void> TlsHandshake::Continue(const Deadline& deadline, const Waker& waker) {
  for (;;) {
    auto done = Step();
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    if (auto ready = WaitFor(socket_.Fd(), events_, deadline, waker); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

TlsStream TlsHandshake::Finish() && { return {std::move(socket_), std::move(ssl_)}; }

IoResult<void> TlsStream::SendAll(std::span<const iovec> parts, const Deadline& deadline,
                                  const Waker& waker) {
  // SSL_write is given the same bytes again after a wait, so they are
  // gathered into one buffer that stays put until all of it is sent.
  pendingWrite_.clear();
  for (const iovec& part : parts) {
    pendingWrite_.append(static_cast<const char*>(part.iov_base), part.iov_len);
  }
  std::size_t sent = 0;
  while (sent < pendingWrite_.size()) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    int rc = 0;
    {
      const OneReadPerCall once(ssl_.get());
      rc = SSL_write_ex(ssl_.get(), pendingWrite_.data() + sent, pendingWrite_.size() - sent, &n);
    }
    if (rc == 1) {
      sent += n;
      continue;
    }
    const int err = SSL_get_error(ssl_.get(), 0);
    const int savedErrno = errno;
    short events = 0;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (events == 0) {
      ERR_clear_error();
      if (err == SSL_ERROR_SYSCALL && savedErrno != 0) {
        return Failed("write: " + std::string(std::strerror(savedErrno)),
                      savedErrno == EPIPE || savedErrno == ECONNRESET);
      }
      if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
        return Failed("write: EOF", true);
      }
      return Failed("tls: write: " + OpensslReason("unknown error"));
    }
    if (auto ready = WaitFor(socket_.Fd(), events, deadline, waker); !ready) {
      return std::unexpected(ready.error());
    }
  }
  pendingWrite_.clear();
  return {};
}

IoResult<std::size_t> TlsStream::Receive(char* buf, std::size_t size, const Deadline& deadline,
                                         const Waker& waker) {
  // Each SSL_read reads the socket at most once (OneReadPerCall), and before
  // each the deadline and the Waker are checked: waiting on the socket, or
  // without waiting when OpenSSL holds bytes (decrypted, or records read
  // ahead). After every "wants more bytes" the read waits on the socket,
  // which is ready at once when the call only used up its one read. A
  // record cut in two leaves its first part in OpenSSL's buffer: that part
  // alone can be decrypted no sooner than the rest arrives, so it never
  // counts as something to read.
  auto read = [&](std::size_t& n) {
    const OneReadPerCall once(ssl_.get());
    return SSL_read_ex(ssl_.get(), buf, size, &n);
  };
  short waitFor = SSL_has_pending(ssl_.get()) == 1 ? 0 : POLLIN;
  for (;;) {
    auto ready =
        waitFor != 0 ? WaitFor(socket_.Fd(), waitFor, deadline, waker) : CheckNow(deadline, waker);
    if (!ready) {
      // As over plain TCP: the first wake still takes what has arrived.
      if (ready.error().kind != IoError::Kind::Woken || drainedAfterWake_) {
        return std::unexpected(ready.error());
      }
      drainedAfterWake_ = true;
      std::size_t n = 0;
      ERR_clear_error();
      if (read(n) == 1 && n > 0) return n;
      ERR_clear_error();
      return std::unexpected(ready.error());
    }
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    if (read(n) == 1) return n;
    const int err = SSL_get_error(ssl_.get(), 0);
    const int savedErrno = errno;
    // "Wants to read": the socket had nothing more to give, or the call
    // used up its one read; only the socket can change either.
    if (err == SSL_ERROR_WANT_READ) {
      waitFor = POLLIN;
      continue;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
      waitFor = POLLOUT;
      continue;
    }
    ERR_clear_error();
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && savedErrno == 0)) return 0;
    if (err == SSL_ERROR_SYSCALL) {
      return Failed("read: " + std::string(std::strerror(savedErrno)), savedErrno == ECONNRESET);
    }
    return Failed("tls: read: " + OpensslReason("unknown error"));
  }
}

}  // namespace driversdk::http_detail

/*
 * Issues certificates from a throwaway CA in a temporary folder, and runs a TLS server in front of
 * a plain TCP port on loopback. TestPki::Create sets up the CA, Issue signs leaf certificates with
 * it, and a renewal rewrites the CA file and its hashed copy. TlsFront accepts on one thread and
 * serves each connection on its own, either relaying decrypted bytes to the backend or flooding
 * the client with post-handshake messages. Polls last at most 50 ms, so the threads notice stop_
 * and Stop can join them.
 */
#include "testkit/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace testkit {

using driversdk::Fail;
using driversdk::Result;

// Owns a key and a certificate. Both free functions accept null, so a half-filled pair can be
// destroyed after a failure.
struct TestPki::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  // The key identifier extensions are worked out from these two certificates, so the public key
  // must be set before they are added.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuerKey` under `issuer` (itself when
// null).
X509* MakeCert(EVP_PKEY* key, const std::string& commonName, const CertSpec& spec, bool isCa,
               X509* issuer, EVP_PKEY* issuerKey) {
  // Serials start at the time in seconds times 65536, so a run that starts one second later begins
  // 65536 higher. The atomic keeps them distinct between threads.
  static std::atomic<std::uint64_t> serial{std::uint64_t(::time(nullptr)) << 16};
  X509* cert = X509_new();
  if (cert == nullptr) return nullptr;
  // Versions count from zero: 2 stands for X.509 v3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), ++serial);
  // The offset is in seconds from now, so a negative one gives a date in the past, which is how an
  // expired certificate can be made.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.validFrom.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.validUntil.count()));
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, which therefore has to
  // be filled in first.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));

  std::string alt;
  for (const auto& dns : spec.dnsNames) alt += (alt.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ipAddresses) alt += (alt.empty() ? "IP:" : ",IP:") + ip;
  bool ok = AddExtension(cert, signer, NID_basic_constraints,
                         isCa ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
            AddExtension(cert, signer, NID_key_usage,
                         isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
            AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (ok && issuer != nullptr) {
    // This is copied from the issuer's subject key identifier, which the CA received when it
    // passed through here itself. A self-signed certificate goes without.
    ok = AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  if (ok && !isCa) ok = AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
  if (ok && !alt.empty()) ok = AddExtension(cert, signer, NID_subject_alt_name, alt);
  // Signing comes last because the signature covers everything set above.
  if (!ok || X509_sign(cert, issuerKey, EVP_sha256()) == 0) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// Writes the certificate when there is one, otherwise the key, without a passphrase. The result of
// fclose counts too, since buffered data may fail to reach the disk only then.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = cert != nullptr
                      ? PEM_write_X509(f, cert) == 1
                      : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits up to 50 ms for `events` on `fd`.
void Await(int fd, short events) {
  // The caller can't tell a timeout from a ready descriptor, so it has to retry its operation and
  // look at the result. The short wait lets it check for a stop in between.
  pollfd p{fd, events, 0};
  ::poll(&p, 1, 50);
}

}  // namespace

Result<std::unique_ptr<TestPki>> TestPki::Create(const CaValidity& validity) {
  std::unique_ptr<TestPki> pki(new TestPki());
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/pki.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail("mkdtemp failed");
  // Set as soon as the folder exists, so that the destructor removes it if a later step fails.
  pki->folder_ = pattern;
  pki->caFile_ = pki->folder_ + "/ca.crt";
  pki->ca_ = std::make_unique<Keys>();
  pki->ca_->key = EVP_EC_gen("P-256");
  if (pki->ca_->key == nullptr) return Fail("cannot make the CA's key");
  if (auto made = pki->MakeCa(validity); !made) return std::unexpected(made.error());
  return pki;
}

// The CA's certificate for its key, written over CaFile() and the hashed
// entry, when there is one; the files keep their inodes.
Result<void> TestPki::MakeCa(const CaValidity& validity) {
  CertSpec caSpec;
  caSpec.validFrom = validity.validFrom;
  caSpec.validUntil = validity.validUntil;
  // The fixed name matters on renewal: the hashed entry is named after a hash of the subject, so
  // its file name still fits the new certificate.
  X509* cert = MakeCert(ca_->key, "Light Dimmer Test CA", caSpec, true, nullptr, ca_->key);
  if (cert == nullptr) return Fail("cannot make the CA's certificate");
  // The old certificate is let go only once its successor exists, so a failure above leaves the CA
  // as it was.
  X509_free(ca_->cert);
  ca_->cert = cert;
  for (const std::string* path : {&caFile_, &hashedEntry_}) {
    // hashedEntry_ stays empty until HashedDir has made the copy, and is skipped until then.
    if (!path->empty() && !WritePem(*path, ca_->cert, nullptr))
      return Fail("cannot write " + *path);
  }
  return {};
}

// When the key is kept, the signatures on certificates issued earlier still verify against the
// renewed CA. With kNew they no longer do, and new leaves have to be issued.
Result<void> TestPki::RenewCa(CaKey key, const CaValidity& validity) {
  if (key == CaKey::kNew) {
    EVP_PKEY* fresh = EVP_EC_gen("P-256");
    if (fresh == nullptr) return Fail("cannot make the CA's key");
    EVP_PKEY_free(ca_->key);
    ca_->key = fresh;
  }
  return MakeCa(validity);
}

TestPki::~TestPki() {
  std::error_code ec;
  // The folder name is empty when Create failed before making one.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

// Makes a fresh key and writes name.crt and name.key into the folder, replacing earlier files of
// that name. Without a common name in the spec, the first DNS name is used, then the first
// address, then the file name: "server" with the DNS name localhost gives server.crt for the
// subject localhost.
Result<CertFiles> TestPki::Issue(const std::string& name, const CertSpec& spec) {
  Keys leaf;
  leaf.key = EVP_EC_gen("P-256");
  if (leaf.key == nullptr) return Fail("cannot make a key");
  std::string commonName = spec.commonName;
  if (commonName.empty()) {
    commonName = !spec.dnsNames.empty()
                     ? spec.dnsNames.front()
                     : (!spec.ipAddresses.empty() ? spec.ipAddresses.front() : name);
  }
  leaf.cert = spec.selfSigned ? MakeCert(leaf.key, commonName, spec, false, nullptr, leaf.key)
                              : MakeCert(leaf.key, commonName, spec, false, ca_->cert, ca_->key);
  if (leaf.cert == nullptr) return Fail("cannot make the certificate " + name);
  CertFiles files{folder_ + "/" + name + ".crt", folder_ + "/" + name + ".key"};
  if (!WritePem(files.cert, leaf.cert, nullptr) || !WritePem(files.key, nullptr, leaf.key)) {
    return Fail("cannot write the files of " + name);
  }
  return files;
}

// Builds a folder in the layout OpenSSL searches for CAs, where a file is named after its
// subject's hash and a counter, such as 1a2b3c4d.0. The entries of alsoFrom are linked in first,
// so that the CA takes a name they leave free.
Result<std::string> TestPki::HashedDir(const std::string& alsoFrom) {
  namespace fs = std::filesystem;
  const std::string dir = folder_ + "/certs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("cannot make " + dir + ": " + ec.message());
  if (!alsoFrom.empty()) {
    for (const auto& entry : fs::directory_iterator(alsoFrom, ec)) {
      // A link that can't be made, such as one already there, doesn't stop the others.
      fs::create_symlink(entry.path(), fs::path(dir) / entry.path().filename(), ec);
    }
  }
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(ca_->cert), nullptr, nullptr, nullptr));
  // The next free suffix, should a system certificate share the hash.
  for (int n = 0; n < 10; ++n) {
    const fs::path link = fs::path(dir) / (std::string(hash) + "." + std::to_string(n));
    // symlink_status looks at the link itself, so a link whose target is missing also counts as
    // taken.
    if (fs::exists(fs::symlink_status(link))) continue;
    fs::copy_file(caFile_, link, ec);
    if (ec) return Fail("cannot write " + link.string() + ": " + ec.message());
    // Remembered so that MakeCa rewrites this copy too when the CA is renewed.
    hashedEntry_ = link.string();
    return dir;
  }
  return Fail("no free name for the CA in " + dir);
}

// ---- the TLS front -----------------------------------------------------------

TlsFront::TlsFront(int backendPort, CertFiles cert)
    : backendPort_(backendPort), cert_(std::move(cert)) {}

TlsFront::~TlsFront() {
  // The workers create their SSL objects from the context, so they must have ended before it is
  // freed.
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

bool TlsFront::Start() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Stored before any check, so that the destructor frees it even when Start fails.
  ctx_ = ctx;
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert_.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return false;
  }
  if (flood_ == Flood::kSessionTickets) {
    // Tickets that only name a session (kept nowhere) are the quickest to
    // make: about as quick as a client takes them in.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  // The address was bound with port 0, so the kernel has chosen the port.
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the context.
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void TlsFront::Stop() {
  // Only the first call does the work; the destructor's call after an explicit Stop returns here.
  if (stop_.exchange(true)) return;
  // The acceptor ends first, so no worker can be added once the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    const std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // Joined without the lock, because a worker takes mu_ to record its server name and would
  // otherwise never finish.
  for (auto& t : workers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::vector<std::string> TlsFront::ServerNames() const {
  const std::lock_guard lock(mu_);
  return serverNames_;
}

void TlsFront::acceptLoop() {
  while (!stop_) {
    Await(listenFd_, POLLIN);
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // Nobody connected within the 50 ms, or the client left again before it was accepted.
    if (fd < 0) continue;
    ++connections_;
    const std::lock_guard lock(mu_);
    // Finished workers stay in the list too, as each thread has to be joined in Stop.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection: the handshake, then bytes both ways until either side ends
// or the front stops.
void TlsFront::serve(int fd) {
  // A client that goes away while a reply is written must not end the test
  // program: SIGPIPE stays blocked (and pending) on this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (recordSize_ > 0) {
    // Writes gather in a buffer in front of the socket until flushed
    // (OpenSSL flushes each handshake flight itself).
    BIO* socketBio = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* buffered = BIO_new(BIO_f_buffer());
    BIO_up_ref(socketBio);  // held by both ends of the SSL
    // Reads come straight from the socket, while writes pass through the buffer first.
    SSL_set_bio(ssl, socketBio, BIO_push(buffered, socketBio));
  } else {
    SSL_set_fd(ssl, fd);
  }
  int backend = -1;
  // Every way out of serve from here on ends with one call of this. SSL_free leaves the socket
  // open, as its BIO doesn't own the descriptor, so fd is closed separately.
  auto finish = [&] {
    if (backend >= 0) ::close(backend);
    SSL_free(ssl);
    ::close(fd);
  };

  for (;;) {
    if (stop_) return finish();
    const int rc = SSL_accept(ssl);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl, rc);
    // SSL_get_error also looks at this thread's error queue, so an entry left behind could make a
    // later call look failed.
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) {
      Await(fd, POLLIN);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      Await(fd, POLLOUT);
    } else {
      return finish();  // the client refused the certificate, or went away
    }
  }
  {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    const std::lock_guard lock(mu_);
    // There is one entry for each completed handshake, empty when the client named no server.
    // Refused handshakes leave none.
    serverNames_.emplace_back(sni != nullptr ? sni : "");
  }
  if (flood_ != Flood::kNone) {
    flood(ssl, fd);
    return finish();
  }

  backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(backendPort_));
  if (backend < 0 || ::connect(backend, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return finish();
  }
  // Switched only now, so that the connect above could complete in a single call.
  SetNonBlocking(backend);

  char buf[16 * 1024];
  // Sends one block as records of at most recordSize_ bytes: with a size of 1000, a block of 2500
  // bytes becomes records of 1000, 1000 and 500. Without a record size, OpenSSL divides the block
  // itself. It returns false when the client is gone or a stop cut the block short.
  auto writeClient = [&](const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !stop_) {
      std::size_t n = 0;
      const std::size_t record = recordSize_ > 0 ? std::min(recordSize_, size - done) : size - done;
      // After a "want" error OpenSSL expects the same write again. done has not moved, so the next
      // round passes the same pointer and length.
      if (SSL_write_ex(ssl, data + done, record, &n) == 1) {
        done += n;
        continue;
      }
      const int err = SSL_get_error(ssl, 0);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      Await(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
    }
    // Records still held in the buffer BIO would not reach the client without this flush, and it
    // would wait for the end of the reply.
    while (recordSize_ > 0 && !stop_ && BIO_flush(SSL_get_wbio(ssl)) <= 0) {
      if (!BIO_should_retry(SSL_get_wbio(ssl))) return false;
      Await(fd, POLLOUT);
    }
    return done == size;
  };
  auto writeBackend = [&](const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size && !stop_) {
      const ssize_t n = ::send(backend, data + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        Await(backend, POLLOUT);
      } else {
        return false;
      }
    }
    return done == size;
  };

  while (!stop_) {
    // Everything the client sent that OpenSSL can decrypt now.
    for (;;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) {
        if (!writeBackend(buf, n)) return finish();
        continue;
      }
      const int err = SSL_get_error(ssl, 0);
      ERR_clear_error();
      // Only now does polling the socket make sense: data already taken into the SSL would not
      // show up there, and the client's request could be left waiting.
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_WANT_WRITE) {
        Await(fd, POLLOUT);
        continue;
      }
      return finish();  // the client closed
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
    ::poll(fds, 2, 50);
    // Any event counts, hangups and errors included, as recv then tells which it was.
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(backend, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        // Sends the close notice, by which the client tells a finished stream from one cut off.
        // Its own notice is not awaited.
        SSL_shutdown(ssl);
        return finish();
      }
      if (n > 0 && !writeClient(buf, static_cast<std::size_t>(n))) return finish();
    }
  }
  finish();
}

// Reads the client's first bytes, then sends post-handshake messages until
// the client goes away or the front stops. The messages are made into memory
// while the socket takes no more, so the client never waits for them.
void TlsFront::flood(void* handle, int fd) {
  auto* ssl = static_cast<SSL*>(handle);
  char buf[4096];
  for (std::size_t n = 0; SSL_read_ex(ssl, buf, sizeof buf, &n) != 1;) {
    const int err = SSL_get_error(ssl, 0);
    ERR_clear_error();
    if (stop_ || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) return;
    Await(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN);
  }
  BIO* made = BIO_new(BIO_s_mem());
  if (made == nullptr) return;
  // From here on OpenSSL writes into memory and the loop below sends the bytes itself. They must
  // go out complete and in order, since each record is encrypted under a running sequence number.
  SSL_set0_wbio(ssl, made);  // the SSL owns it
  std::string backlog;
  std::size_t sent = 0;
  // A few more messages at the end of the backlog; false when OpenSSL
  // refuses to make them.
  auto make = [&] {
    for (int i = 0; i < 64; ++i) {
      const bool queued = flood_ == Flood::kSessionTickets
                              ? SSL_new_session_ticket(ssl) == 1
                              : SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1;
      // The calls above only queue a message; the handshake call is what writes it into the memory
      // BIO.
      if (!queued || SSL_do_handshake(ssl) != 1) return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(made, &data);
    backlog.append(data, static_cast<std::size_t>(size));
    // Emptied after each batch, or the next one would append these bytes a second time.
    return BIO_reset(made) == 1;
  };
  const auto headStartEnds = std::chrono::steady_clock::now() + floodHeadStart_;
  // Nothing is sent during the head start, so a backlog is waiting when the first send happens.
  while (std::chrono::steady_clock::now() < headStartEnds) {
    if (stop_ || !make()) return;
  }
  // 16 MiB of unsent bytes, the point from which no more messages are made until the client has
  // read some.
  constexpr std::size_t kMostHeld = 16 << 20;
  while (!stop_) {
    // With no head start the backlog is still empty. The send then returns 0 and the loop goes on
    // to make the first batch.
    const ssize_t n =
        ::send(fd, backlog.data() + sent, backlog.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;  // the client went away
    }
    // Erasing moves the rest of the string to the front, so it is done once per MiB sent and not
    // after every send.
    if (sent >= (1 << 20)) {
      backlog.erase(0, sent);
      sent = 0;
    }
    if (backlog.size() - sent < kMostHeld) {
      if (!make()) return;
    } else {
      Await(fd, POLLOUT);
    }
  }
}

}  // namespace testkit

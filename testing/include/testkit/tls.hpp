// TLS for the tests: certificates made when the test runs (nothing of a key
// is kept in the tree), and a loopback TLS server in front of a plain one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/error.hpp"

namespace testkit {

// What a server certificate is for and when it is valid. Times are relative
// to now. Every member has a default, so that a designated initializer names
// only what it sets.
struct CertSpec {
  std::vector<std::string> dnsNames{};
  std::vector<std::string> ipAddresses{};  // "127.0.0.1", "::1"
  // The subject's CN; "" : the first of the names, or the file's name. With
  // no names above, the certificate has no subjectAltName at all.
  std::string commonName{};
  bool selfSigned = false;  // otherwise signed by the test CA
  std::chrono::seconds validFrom{-3600};
  std::chrono::seconds validUntil{24 * 3600};
};

struct CertFiles {
  std::string cert;  // PEM: the certificate
  std::string key;   // PEM: its private key (unencrypted)
};

// When the test CA's certificate is valid, relative to now.
struct CaValidity {
  std::chrono::seconds validFrom{-24 * 3600};
  std::chrono::seconds validUntil{30 * 24 * 3600};
};

// A test certificate authority with its files in a fresh folder under
// $TMPDIR, removed with the object. EC P-256 keys, so that making them costs
// milliseconds. Every TestPki's CA has the same subject.
class TestPki {
 public:
  static driversdk::Result<std::unique_ptr<TestPki>> Create(const CaValidity& validity = {});
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA's certificate as a PEM file: what SSL_CERT_FILE points at.
  const std::string& CaFile() const { return caFile_; }
  const std::string& Folder() const { return folder_; }

  // A server certificate and key, written as `<name>.crt` and `<name>.key`.
  driversdk::Result<CertFiles> Issue(const std::string& name, const CertSpec& spec);

  // A certificate directory as OpenSSL looks it up (SSL_CERT_DIR): the CA's
  // certificate under its subject hash ("1a2b3c4d.0"), beside links to every
  // entry of `alsoFrom` (the system's /etc/ssl/certs, say) when given.
  driversdk::Result<std::string> HashedDir(const std::string& alsoFrom = "");

  // Issues the CA's certificate again, with the same subject, valid as
  // `validity` says, and with the same key or a new one (which signs what
  // Issue makes from then on). It is written over CaFile() and over the
  // CA's entry of HashedDir() in place (the same files, so a directory
  // holds the same names), as an owner who copies a renewed certificate
  // over the old one.
  enum class CaKey { kSame, kNew };
  driversdk::Result<void> RenewCa(CaKey key, const CaValidity& validity = {});

  struct Keys;

 private:
  TestPki() = default;
  driversdk::Result<void> MakeCa(const CaValidity& validity);
  std::string folder_;
  std::string caFile_;
  std::string hashedEntry_;  // the CA's file in HashedDir(), once made
  std::unique_ptr<Keys> ca_;
};

// A TLS server on a free port of 127.0.0.1 that passes each connection, once
// its handshake is done, to a plain TCP server on 127.0.0.1:`backendPort`
// (a loopback HTTP server, say) and relays bytes both ways. It counts the
// connections it accepted and notes the name each client sent as SNI.
class TlsFront {
 public:
  TlsFront(int backendPort, CertFiles cert);
  ~TlsFront();  // Stop
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Before Start: each piece the backend sends goes to the client as TLS
  // records of at most `size` bytes, all of them in one TCP write, as a
  // server that sends two replies at once over a real network would (0, the
  // default: one record per piece).
  void SetRecordSize(std::size_t size) { recordSize_ = size; }

  // Before Start: once a client has sent its first bytes, the front answers
  // with nothing but post-handshake messages of TLS 1.3, as a broken server
  // could, and never passes anything on: new session tickets, or key updates
  // (that ask for none in return). It first makes messages for `headStart`
  // without sending them, then sends that backlog and goes on making more for
  // as long as the client takes them in, so the client always has more to
  // read than it has taken.
  enum class Flood { kNone, kSessionTickets, kKeyUpdates };
  void SetFlood(Flood flood, std::chrono::milliseconds headStart) {
    flood_ = flood;
    floodHeadStart_ = headStart;
  }

  // Listens; false when the certificate cannot be loaded or no port bound.
  bool Start();
  void Stop();

  int Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // One entry per finished handshake: the SNI name, "" when none was sent.
  std::vector<std::string> ServerNames() const;

 private:
  void acceptLoop();
  void serve(int fd);
  void flood(void* ssl, int fd);  // SSL

  int backendPort_;
  CertFiles cert_;
  std::size_t recordSize_ = 0;
  Flood flood_ = Flood::kNone;
  std::chrono::milliseconds floodHeadStart_{0};
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> serverNames_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace testkit

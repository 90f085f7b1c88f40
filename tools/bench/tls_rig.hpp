// The https side of a benchmark run: a CA made for the run, a second dev_core
// that serves https with a certificate it signed, and drivers that reach it
// over https. A driver trusts the CA one of two ways, so that the cost of
// each shows: a hashed certificate directory (SSL_CERT_DIR: the system's
// /etc/ssl/certs and the CA), looked up as needed, or a bundle file
// (SSL_CERT_FILE: the system's whole bundle and the CA), read at the first
// https request.
#pragma once

#include <memory>
#include <string>

#include "driversdk/error.hpp"
#include "rig.hpp"
#include "testkit/tls.hpp"

namespace bench {

struct TlsRig {
  std::unique_ptr<testkit::TestPki> pki;
  ChildProcess core;
  std::string grpcAddr;
  std::string httpsBase;   // https://localhost:PORT
  std::string hashedDir;   // the system's certificate directory and the CA
  std::string bundleFile;  // the system's bundle and the CA
};

enum class Trust { HashedDir, Bundle };

// Makes the CA and starts the https dev_core (its log in the rig's work
// directory). This process trusts the CA from then on (SSL_CERT_FILE).
driversdk::Result<std::unique_ptr<TlsRig>> StartTlsRig(const Rig& rig);

// Starts a driver for `device` against the https dev_core and waits for its
// first report.
driversdk::Result<ChildProcess> StartTlsDriver(const Rig& rig, const TlsRig& tls, Trust trust,
                                               const std::string& device,
                                               const std::string& logName);

}  // namespace bench

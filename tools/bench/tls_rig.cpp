/*
 * Sets up an https dev_core beside the rig's plain one and starts drivers against it. StartTlsRig
 * creates the CA, the certificate and both trust stores before it starts the core; StartTlsDriver
 * then picks one store through the driver's environment. Both need a Rig from StartRig, for its
 * program directory, work directory and light.json. StartTlsRig also changes this process's
 * environment, which later child processes inherit.
 */
#include "tls_rig.hpp"

#include <cstdlib>
#include <fstream>

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::seconds kStopGrace{5};
constexpr const char* kSystemDir = "/etc/ssl/certs";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

}  // namespace

Result<std::unique_ptr<TlsRig>> StartTlsRig(const Rig& rig) {
  auto tls = std::make_unique<TlsRig>();
  auto pki = testkit::TestPki::Create();
  if (!pki) return Fail(pki.error());
  tls->pki = std::move(*pki);
  auto cert = tls->pki->Issue("core", {.dnsNames = {"localhost"}});
  if (!cert) return Fail(cert.error());
  auto dir = tls->pki->HashedDir(kSystemDir);
  if (!dir) return Fail(dir.error());
  tls->hashedDir = *dir;
  tls->bundleFile = tls->pki->Folder() + "/bundle.crt";
  {
    // The inner block closes the file, so the bundle is complete before a driver reads it.
    std::ofstream out(tls->bundleFile);
    out << std::ifstream(kSystemBundle).rdbuf() << std::ifstream(tls->pki->CaFile()).rdbuf();
    // Inserting a stream buffer that yields no characters sets the fail state, so a missing or
    // empty source file is caught here as well as a failed write.
    if (!out) return Fail("cannot write " + tls->bundleFile);
  }
  ::setenv("SSL_CERT_FILE", tls->pki->CaFile().c_str(), 1);

  auto core = testkit::StartDevCore(
      {
          .path = rig.binDir + "/dev_core",
          .args = {"--tls-cert", cert->cert, "--tls-key", cert->key},
          .output = testkit::Output::kLogFile,
          .logPath = rig.workDir + "/dev_core_https.log",
          .stopGrace = kStopGrace,
      },
      kStartTimeout);
  if (!core) return Fail(core.error());
  tls->core = std::move(core->process);
  tls->grpcAddr = core->grpcAddr;
  tls->httpsBase = "https://localhost:" + std::to_string(core->httpPort);
  return tls;
}

Result<ChildProcess> StartTlsDriver(const Rig& rig, const TlsRig& tls, Trust trust,
                                    const std::string& device, const std::string& logName) {
  std::map<std::string, std::string> env{{"CORE_GRPC_ADDR", tls.grpcAddr},
                                         {"CORE_HTTP_ADDR", tls.httpsBase}};
  if (trust == Trust::HashedDir) {
    env["SSL_CERT_DIR"] = tls.hashedDir;
    env["SSL_CERT_FILE"] = "";  // not this harness's own: the directory alone
  } else {
    // Replaces the inherited value, which names the run's CA file alone, so that the driver reads
    // the whole bundle.
    env["SSL_CERT_FILE"] = tls.bundleFile;
  }
  auto driver = StartLogged({rig.binDir + "/light_dimmer_driver", "-device_id", device, "-config",
                             rig.workDir + "/light.json"},
                            env, rig.workDir + "/" + logName);
  if (!driver) return Fail(driver.error());
  // This request is made by the harness itself and relies on the SSL_CERT_FILE that StartTlsRig
  // set for this process.
  if (auto ok = WaitForFirstReport(tls.httpsBase, device); !ok) return Fail(ok.error());
  return driver;
}

}  // namespace bench

#include "tls_rig.hpp"

#include <cstdlib>
#include <fstream>
#include <thread>

#include "driversdk/http_client.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::chrono::seconds kStartTimeout{10};
constexpr std::chrono::seconds kStopGrace{5};
constexpr const char* kSystemDir = "/etc/ssl/certs";
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

Result<void> waitForFirstReport(const std::string& httpsBase, const std::string& device) {
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto ctx =
        driversdk::Context::WithTimeout(driversdk::Context::Background(), std::chrono::seconds(2));
    auto reply = driversdk::HttpClient::Shared().Do(
        ctx, driversdk::HttpRequest{.url = httpsBase + "/v1/devices?id=" + device});
    if (reply && reply->statusCode == 200 &&
        reply->body.find("\"reported\":{\"brightness\"") != std::string::npos) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("the https driver's first telemetry did not reach the core");
}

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
    std::ofstream out(tls->bundleFile);
    out << std::ifstream(kSystemBundle).rdbuf() << std::ifstream(tls->pki->CaFile()).rdbuf();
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
    env["SSL_CERT_FILE"] = tls.bundleFile;
  }
  auto driver = StartLogged({rig.binDir + "/light_dimmer_driver", "-device_id", device, "-config",
                             rig.workDir + "/light.json"},
                            env, rig.workDir + "/" + logName);
  if (!driver) return Fail(driver.error());
  if (auto ok = waitForFirstReport(tls.httpsBase, device); !ok) return Fail(ok.error());
  return driver;
}

}  // namespace bench

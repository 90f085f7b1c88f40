// dev_core serving https, and the real driver reaching it: a core whose
// certificate the driver trusts (through SSL_CERT_FILE) is followed as over
// http; one whose certificate is for another name is refused on every
// request, with the reason in the driver's log, and the driver goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "driversdk/http_client.hpp"
#include "support/dev_core_process.hpp"
#include "testkit/child_process.hpp"
#include "testkit/tls.hpp"

namespace testkit {
namespace {

using namespace std::chrono_literals;
using driversdk::Context;
using driversdk::HttpClient;
using driversdk::HttpRequest;

constexpr auto kWait = 20s;
constexpr const char* kDevice = "7d3f9a52-1c4e-4b8a-9f61-2a5c8e0d4b17";

class DevCoreTlsTest : public ::testing::Test {
 protected:
  // One CA for the whole program: its own requests to dev_core trust it too,
  // and a process loads its trust once.
  static void SetUpTestSuite() {
    auto made = TestPki::Create();
    ASSERT_TRUE(made) << made.error().message();
    pki_ = std::move(*made);
    ::setenv("SSL_CERT_FILE", pki_->CaFile().c_str(), 1);
    config_ = pki_->Folder() + "/light.json";
    std::ofstream(config_) << R"({"initial_brightness":40})";
  }
  static void TearDownTestSuite() { pki_.reset(); }

  // dev_core with a certificate for `spec`.
  static std::unique_ptr<DevCoreProcess> StartCore(const std::string& name, const CertSpec& spec) {
    auto cert = pki_->Issue(name, spec);
    EXPECT_TRUE(cert) << cert.error().message();
    if (!cert) return nullptr;
    auto core = std::make_unique<DevCoreProcess>(
        std::vector<std::string>{"--tls-cert", cert->cert, "--tls-key", cert->key});
    EXPECT_TRUE(core->running());
    EXPECT_TRUE(core->http_base().starts_with("https://127.0.0.1:")) << core->http_base();
    return core;
  }

  static driversdk::Result<ChildProcess> StartDriver(const DevCoreProcess& core) {
    return ChildProcess::Start({
        .path = DRIVER_PATH,
        .args = {"-device_id", kDevice, "-config", config_},
        .env = {{"CORE_GRPC_ADDR", core.grpc_target()},
                {"CORE_HTTP_ADDR", "https://localhost:" + std::to_string(core.http_port())},
                {"SSL_CERT_FILE", pki_->CaFile()}},
        .output = Output::kMerged,
    });
  }

  // A request of this test to dev_core; the reply's body, or "" after a failure.
  static std::string Call(const DevCoreProcess& core, const std::string& method,
                          const std::string& path, const std::string& body = "") {
    auto ctx = Context::WithTimeout(Context::Background(), 5s);
    auto reply = HttpClient::Shared().Do(
        ctx, HttpRequest{.method = method, .url = core.http_base() + path, .body = body});
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? reply->body : "";
  }

  // Waits until the device's record shows `value` reported with `source`.
  static bool WaitForReport(const DevCoreProcess& core, int value, const std::string& source) {
    const std::string want = R"("brightness":{"value_num":)" + std::to_string(value) + ",";
    const std::string tag = R"("source":")" + source + "\"";
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      const std::string record = Call(core, "GET", std::string("/v1/devices?id=") + kDevice);
      const auto at = record.find(want);
      if (at != std::string::npos && record.find(tag, at) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static void ExpectOrderlyStop(ChildProcess& driver) {
    driver.Signal(SIGTERM);
    auto exit = driver.WaitExit(kWait);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, std::optional<int>(0)) << exit->Text();
    ASSERT_FALSE(driver.Lines().empty());
    EXPECT_EQ(driver.Lines().back().text, R"({"status":"stopped"})");
  }

  static inline std::unique_ptr<TestPki> pki_;
  static inline std::string config_;
};

TEST_F(DevCoreTlsTest, DriverFollowsTheCoreAndItsBusOverHttps) {
  auto core = StartCore("localhost", {.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
  ASSERT_TRUE(core && core->running());
  auto driver = StartDriver(*core);
  ASSERT_TRUE(driver) << driver.error().message();

  ASSERT_TRUE(WaitForReport(*core, 40, "DRIVER")) << "no initial report";
  Call(*core, "PUT", std::string("/v1/devices?id=") + kDevice, R"({"brightness":70})");
  ASSERT_TRUE(WaitForReport(*core, 70, "USER")) << "the desired value was not followed";

  Call(*core, "PUT", std::string("/v1/devices?id=") + kDevice, R"({"brightness":null})");
  Call(*core, "POST", "/v1/driver-messages",
       R"({"source_driver_id":"dev_panel","target_driver_id":"light_dimmer",)"
       R"("type":"dimming.set","payload_json":{"value":22}})");
  ASSERT_TRUE(WaitForReport(*core, 22, "DRIVER")) << "the bus message was not adopted";

  ExpectOrderlyStop(*driver);
}

TEST_F(DevCoreTlsTest, CoreWithACertificateForAnotherNameIsRefusedAndTheDriverGoesOn) {
  // This test reaches the core by its address; the driver, by "localhost",
  // which the certificate does not name.
  auto core =
      StartCore("other-name", {.dnsNames = {"other.example"}, .ipAddresses = {"127.0.0.1"}});
  ASSERT_TRUE(core && core->running());
  auto driver = StartDriver(*core);
  ASSERT_TRUE(driver) << driver.error().message();
  ASSERT_TRUE(WaitForReport(*core, 40, "DRIVER")) << "no initial report";
  Call(*core, "PUT", std::string("/v1/devices?id=") + kDevice, R"({"brightness":70})");

  // The bus poll logs each failure; two of them show the driver goes on.
  const std::string reason =
      "tls: failed to verify certificate: x509: certificate is valid for other.example, "
      "127.0.0.1, not localhost";
  int failures = 0;
  const auto seen = driver->WaitForLine(
      [&](const std::string& line) {
        if (line.find("driver-messages poll failed") != std::string::npos &&
            line.find(reason) != std::string::npos) {
          ++failures;
        }
        return failures >= 2;
      },
      kWait);
  ASSERT_TRUE(seen) << "no second poll failure with the reason";
  EXPECT_TRUE(driver->Running());

  const std::string record = Call(*core, "GET", std::string("/v1/devices?id=") + kDevice);
  EXPECT_NE(record.find(R"("brightness":{"value_num":40,)"), std::string::npos)
      << "the driver adopted a value from a core it cannot trust: " << record;
  ExpectOrderlyStop(*driver);
}

}  // namespace
}  // namespace testkit

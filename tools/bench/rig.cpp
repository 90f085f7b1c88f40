#include "rig.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "curl_session.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::string_view kDevice = "5b0e6c1a-7d42-4e8f-9a13-bench0000001";
constexpr std::chrono::seconds kStartTimeout{10};

// "dev_core listening grpc=A http=B" -> A, B
Result<std::pair<std::string, std::string>> listeningAddrs(const std::string& line) {
  const auto g = line.find("grpc=");
  const auto h = line.find(" http=");
  if (g == std::string::npos || h == std::string::npos || h < g) {
    return Fail("unexpected dev_core line: " + line);
  }
  return std::make_pair(line.substr(g + 5, h - g - 5), line.substr(h + 6));
}

// Waits until the device's record holds a reported brightness: the driver
// is connected and its first report went through.
Result<void> waitForFirstReport(const std::string& httpBase, const std::string& device) {
  CurlSession http;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = http.Request("GET", httpBase + "/v1/devices?id=" + device);
    if (reply && reply->status == 200 && reply->body.find("\"reported\":{\"brightness\"") !=
                                             std::string::npos) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("the driver's first telemetry did not reach the core");
}

}  // namespace

std::string ExecutableDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

Result<std::unique_ptr<Rig>> StartRig(const std::string& binDir) {
  auto rig = std::make_unique<Rig>();
  rig->binDir = binDir;
  rig->device = std::string(kDevice);
  std::string tmpl = (std::filesystem::temp_directory_path() / "process_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("cannot make a work directory");
  rig->workDir = tmpl;

  auto core = ChildProcess::Start(
      {binDir + "/dev_core", "--grpc-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0"}, {},
      rig->workDir + "/dev_core.log");
  if (!core) return Fail(core.error());
  rig->core = std::move(*core);
  auto line = WaitForLine(rig->core.logPath(), "dev_core listening", kStartTimeout);
  if (!line) return Fail(line.error());
  auto addrs = listeningAddrs(*line);
  if (!addrs) return Fail(addrs.error());
  rig->grpcAddr = addrs->first;
  rig->httpBase = "http://" + addrs->second;

  const std::string config = rig->workDir + "/light.json";
  std::ofstream(config) << R"({"initial_brightness":50})";
  auto driver = ChildProcess::Start(
      {binDir + "/light_dimmer_driver", "-device_id", rig->device, "-config", config},
      {{"CORE_GRPC_ADDR", rig->grpcAddr}, {"CORE_HTTP_ADDR", rig->httpBase}},
      rig->workDir + "/driver.log");
  if (!driver) return Fail(driver.error());
  rig->driver = std::move(*driver);
  if (auto ok = waitForFirstReport(rig->httpBase, rig->device); !ok) return Fail(ok.error());
  return rig;
}

Result<ChildProcess> StartFloor(const Rig& rig, const std::string& program,
                                const std::string& argument) {
  return ChildProcess::Start({rig.binDir + "/" + program, argument}, {},
                             rig.workDir + "/" + program + ".log");
}

}  // namespace bench

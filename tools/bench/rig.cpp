/*
 * Starts the processes of a run in the order they depend on each other: dev_core first, whose
 * addresses fill the Rig, then the configuration file, then a driver that is given both. StartRig
 * does this once; the second driver, the floor programs and the relay are started later from the
 * Rig it returns. All of them but dev_core go through StartLogged, so they share its log handling
 * and stop grace. A step that fails hands its error up.
 */
#include "rig.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core_admin.hpp"

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

constexpr std::string_view kDevice = "5b0e6c1a-7d42-4e8f-9a13-bench0000001";
constexpr std::string_view kSecondDevice = "5b0e6c1a-7d42-4e8f-9a13-bench0000002";
// Applied to each wait separately: dev_core's ports, a driver's first report and the relay's ready
// line.
constexpr std::chrono::seconds kStartTimeout{10};
// What a process started here gets after SIGTERM when it is dropped.
constexpr std::chrono::seconds kStopGrace{5};

// Starts a driver for `device` with the rig's configuration file and waits
// for its first report.
Result<ChildProcess> startDriver(const Rig& rig, const std::string& device,
                                 const std::string& logName) {
  auto driver = StartLogged({rig.binDir + "/light_dimmer_driver", "-device_id", device, "-config",
                             rig.workDir + "/light.json"},
                            {{"CORE_GRPC_ADDR", rig.grpcAddr}, {"CORE_HTTP_ADDR", rig.httpBase}},
                            rig.workDir + "/" + logName);
  if (!driver) return Fail(driver.error());
  // On failure the local driver object goes away with this return, which stops the process just
  // started.
  if (auto ok = WaitForFirstReport(rig.httpBase, device); !ok) return Fail(ok.error());
  return driver;
}

}  // namespace

Result<void> WaitForFirstReport(const std::string& httpBase, const std::string& device) {
  const coreadmin::CoreAdmin core(httpBase);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The deadline is checked between requests, so a slow reply can carry the wait past it.
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = core.Request("GET", "/v1/devices?id=" + device);
    // A failed request, another status or a record without the value all mean "not yet" and lead
    // to another try. A device that already has a reported brightness passes at once, so a newly
    // started driver needs a device id not used before on this core.
    if (reply && reply->status == 200 &&
        reply->body.find("\"reported\":{\"brightness\"") != std::string::npos) {
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail("the driver's first telemetry did not reach the core");
}

Result<ChildProcess> StartLogged(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& logPath) {
  // Without this check, front() and begin() + 1 below would be undefined on an empty vector.
  if (argv.empty()) return Fail("no program to start");
  return ChildProcess::Start({
      .path = argv.front(),
      .args = {argv.begin() + 1, argv.end()},
      .env = env,
      .output = testkit::Output::kLogFile,
      .logPath = logPath,
      .stopGrace = kStopGrace,
  });
}

Result<std::string> WaitForLine(const ChildProcess& process, const std::string& prefix,
                                std::chrono::milliseconds timeout) {
  auto line =
      process.WaitForLine([&](const std::string& l) { return l.starts_with(prefix); }, timeout);
  // The log path goes into the error so that the reader can look up what the process did print.
  if (!line) return Fail("no line \"" + prefix + "\" in " + process.LogPath());
  return line->text;
}

Result<testkit::DevCore> StartDevCore(const std::string& binDir, const std::string& workDir) {
  return testkit::StartDevCore(
      {
          .path = binDir + "/dev_core",
          .output = testkit::Output::kLogFile,
          .logPath = workDir + "/dev_core.log",
          .stopGrace = kStopGrace,
      },
      kStartTimeout);
}

std::string ExecutableDir() {
  std::error_code ec;
  // On Linux this link points at the running binary. If it can't be read, the current directory
  // stands in.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

Result<std::unique_ptr<Rig>> StartRig(const std::string& binDir) {
  auto rig = std::make_unique<Rig>();
  rig->binDir = binDir;
  rig->device = std::string(kDevice);
  std::string tmpl = (std::filesystem::temp_directory_path() / "process_bench.XXXXXX").string();
  // mkdtemp overwrites the X's in place, so tmpl must be a writable string and holds the real
  // directory name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return Fail("cannot make a work directory");
  rig->workDir = tmpl;

  auto core = StartDevCore(binDir, rig->workDir);
  if (!core) return Fail(core.error());
  // Moved into the rig before the driver starts, so that an early return below drops the core with
  // the rig. Members are destroyed in reverse order of declaration, so the relay and the driver
  // stop before the core they talk to.
  rig->core = std::move(core->process);
  rig->grpcAddr = core->grpcAddr;
  rig->httpBase = core->httpBase;

  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the driver starts and reads it.
  std::ofstream(rig->workDir + "/light.json") << R"({"initial_brightness":50})";
  auto driver = startDriver(*rig, rig->device, "driver.log");
  if (!driver) return Fail(driver.error());
  rig->driver = std::move(*driver);
  return rig;
}

Result<ChildProcess> StartSecondDriver(const Rig& rig) {
  return startDriver(rig, std::string(kSecondDevice), "second_driver.log");
}

Result<ChildProcess> StartFloor(const Rig& rig, const std::string& program,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{rig.binDir + "/" + program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The log is named after the program, so two starts of the same program in one rig name the same
  // file.
  return StartLogged(argv, {}, rig.workDir + "/" + program + ".log");
}

Result<void> StartRelay(Rig& rig) {
  auto relay = StartFloor(rig, "bench_floor_bus_relay",
                          {rig.grpcAddr, rig.httpBase, rig.relayDriverID, rig.relayDevice});
  if (!relay) return Fail(relay.error());
  // Stored before the wait, so a relay that never gets ready still belongs to the rig and ends
  // with it.
  rig.relay = std::move(*relay);
  if (auto line = WaitForLine(rig.relay, "ready", kStartTimeout); !line) {
    return Fail(line.error());
  }
  return {};
}

}  // namespace bench

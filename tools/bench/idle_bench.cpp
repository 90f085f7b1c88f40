/*
 * Measures what an idle driver costs in CPU time and memory, next to floor processes that do less,
 * and with a TlsRig also next to two https drivers. MeasureIdle starts the first copies, lets them
 * settle, and takes CPU times at both ends of a window. It then reads memory twice for the same
 * processes: before and after second copies of them are started. That order matters, because the
 * second copies would disturb both the CPU window and the first memory reading.
 */
#include "idle_bench.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

// Start-up work (connecting, the first report) is left out of the window.
constexpr std::chrono::seconds kSettle{2};
// Applies to each awaited line separately, so two floors waited for in turn may take up to twice
// this.
constexpr std::chrono::seconds kStartTimeout{10};
// A second driver stops between two bus polls, which wait up to 10 s.
constexpr std::chrono::seconds kSecondDriverStop{15};

// The memory floors: the gRPC client alone, and with a libcurl session.
struct MemoryFloors {
  ChildProcess grpc;
  ChildProcess grpcCurl;
};

Result<MemoryFloors> startMemoryFloors(const Rig& rig) {
  auto grpc = StartFloor(rig, "bench_floor_grpc_idle", {rig.grpcAddr});
  if (!grpc) return Fail(grpc.error());
  auto grpcCurl = StartFloor(rig, "bench_floor_grpc_curl_idle",
                             {rig.grpcAddr, rig.httpBase + "/v1/devices?id=" + rig.device});
  if (!grpcCurl) return Fail(grpcCurl.error());
  // Both floors are started before either is waited for, so they connect side by side.
  for (const ChildProcess* p : {&*grpc, &*grpcCurl}) {
    if (auto line = WaitForLine(*p, "connected", kStartTimeout); !line) {
      return Fail(line.error());
    }
  }
  return MemoryFloors{std::move(*grpc), std::move(*grpcCurl)};
}

// One https driver per way of trust, for devices of their own.
struct HttpsDrivers {
  ChildProcess dir;
  ChildProcess bundle;
};

// `copy` keeps device ids and logs of the two rounds apart: "1" gives https-dir-1 and
// https_dir_driver_1.log. No readiness is awaited here; the caller's kSettle pause covers the
// start-up.
Result<HttpsDrivers> startHttpsDrivers(const Rig& rig, const TlsRig& tls, const std::string& copy) {
  auto dir = StartTlsDriver(rig, tls, Trust::HashedDir, "https-dir-" + copy,
                            "https_dir_driver_" + copy + ".log");
  if (!dir) return Fail(dir.error());
  auto bundle = StartTlsDriver(rig, tls, Trust::Bundle, "https-bundle-" + copy,
                               "https_bundle_driver_" + copy + ".log");
  if (!bundle) return Fail(bundle.error());
  return HttpsDrivers{std::move(*dir), std::move(*bundle)};
}

}  // namespace

Result<IdleFigures> MeasureIdle(Rig& rig, int seconds, const TlsRig* tls) {
  // Declared outside the block below because the processes must live until the last memory
  // reading.
  std::optional<HttpsDrivers> https;
  if (tls != nullptr) {
    auto started = startHttpsDrivers(rig, *tls, "1");
    if (!started) return Fail(started.error());
    https = std::move(*started);
  }
  // No line is awaited from this floor; the kSettle pause further down gives it time to start.
  auto curlFloor =
      StartFloor(rig, "bench_floor_curl_idle", {rig.httpBase + "/v1/devices?id=" + rig.device});
  if (!curlFloor) return Fail(curlFloor.error());
  // The rig's HTTP base is "http://IP:PORT".
  const std::string hostPort = rig.httpBase.substr(rig.httpBase.find("//") + 2);
  const std::size_t colon = hostPort.rfind(':');
  auto socketFloor = StartFloor(rig, "bench_floor_socket_grpc_idle",
                                {rig.grpcAddr, hostPort.substr(0, colon),
                                 hostPort.substr(colon + 1), "/v1/devices?id=" + rig.device});
  if (!socketFloor) return Fail(socketFloor.error());
  if (auto line = WaitForLine(*socketFloor, "connected", kStartTimeout); !line) {
    return Fail(line.error());
  }
  auto floors = startMemoryFloors(rig);
  if (!floors) return Fail(floors.error());
  std::this_thread::sleep_for(kSettle);

  // The order here must match `perMinute` below, as the two are paired by index. The floor with
  // gRPC alone is missing on purpose: only its memory is measured.
  std::vector<pid_t> timed = {rig.driver.Pid(), curlFloor->Pid(), floors->grpcCurl.Pid(),
                              socketFloor->Pid()};
  if (https) timed.insert(timed.end(), {https->dir.Pid(), https->bundle.Pid()});
  // CPU times count from each process's start, so these first readings are subtracted to leave out
  // start-up work.
  std::vector<double> start;
  for (pid_t pid : timed) {
    auto cpu = CpuSeconds(pid);
    if (!cpu)
      return Fail("cannot read CPU times at the start of the window: " + cpu.error().message());
    start.push_back(*cpu);
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Divides by the time that really passed, since a sleep may run over. A 30 s window is 0.5
  // minutes, so 0.2 s of CPU time comes out as 0.4 s per minute.
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  IdleFigures out;
  // Pointers into `out`, in the order of `timed`; an entry added to one list needs its partner at
  // the same place in the other.
  std::vector<double*> perMinute = {&out.driverCpuPerMinute, &out.floorCpuPerMinute,
                                    &out.grpcCurlCpuPerMinute, &out.socketGrpcCpuPerMinute};
  if (https) {
    perMinute.insert(perMinute.end(), {&out.httpsDir.cpuPerMinute, &out.httpsBundle.cpuPerMinute});
  }
  for (std::size_t i = 0; i < timed.size(); ++i) {
    auto cpu = CpuSeconds(timed[i]);
    if (!cpu)
      return Fail("cannot read CPU times at the end of the window: " + cpu.error().message());
    *perMinute[i] = (*cpu - start[i]) / minutes;
  }
  // A different set from `timed`: the curl and socket floors drop out and the gRPC floor comes in.
  // `alone` and `shared` follow this order.
  std::vector<pid_t> measured = {rig.driver.Pid(), floors->grpc.Pid(), floors->grpcCurl.Pid()};
  std::vector<long*> alone = {&out.driverAlonePrivateKb, &out.floorAlonePrivateKb,
                              &out.grpcCurlAlonePrivateKb};
  std::vector<MemoryFigures*> shared = {&out.driverMemory, &out.floorMemory, &out.grpcCurlMemory};
  if (https) {
    measured.insert(measured.end(), {https->dir.Pid(), https->bundle.Pid()});
    alone.insert(alone.end(), {&out.httpsDir.alonePrivateKb, &out.httpsBundle.alonePrivateKb});
    shared.insert(shared.end(), {&out.httpsDir.memory, &out.httpsBundle.memory});
  }
  // Has to run before the second copies start: a page that two processes map no longer counts as
  // private, so a later reading would be lower.
  for (std::size_t i = 0; i < measured.size(); ++i) {
    auto m = Memory(measured[i]);
    if (!m) return Fail(m.error());
    *alone[i] = m->private_kb;
  }

  auto secondDriver = StartSecondDriver(rig);
  if (!secondDriver) return Fail(secondDriver.error());
  auto secondFloors = startMemoryFloors(rig);
  if (!secondFloors) return Fail(secondFloors.error());
  std::optional<HttpsDrivers> secondHttps;
  // Tests the same condition as the first round, so each https driver being measured gets a second
  // copy.
  if (tls != nullptr) {
    auto started = startHttpsDrivers(rig, *tls, "2");
    if (!started) return Fail(started.error());
    secondHttps = std::move(*started);
  }
  // The second copies get past their start-up into the same loops.
  std::this_thread::sleep_for(kSettle);
  // Reads the first copies again, by the same pids, now that others share their binaries; the
  // second copies themselves are not measured.
  for (std::size_t i = 0; i < measured.size(); ++i) {
    auto m = Memory(measured[i]);
    if (!m) return Fail(m.error());
    *shared[i] = *m;
  }
  // Stopped explicitly to give it the longer grace, as its current bus poll may have to end first.
  secondDriver->Stop(kSecondDriverStop);
  return out;
}

}  // namespace bench

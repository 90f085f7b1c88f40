#include "idle_bench.hpp"

#include <chrono>
#include <thread>

namespace bench {

using driversdk::Fail;
using driversdk::Result;

namespace {

// Start-up work (connecting, the first report) is left out of the window.
constexpr std::chrono::seconds kSettle{2};

}  // namespace

Result<IdleFigures> MeasureIdle(Rig& rig, int seconds) {
  auto curlFloor =
      StartFloor(rig, "bench_floor_curl_idle", rig.httpBase + "/v1/devices?id=" + rig.device);
  if (!curlFloor) return Fail(curlFloor.error());
  auto grpcFloor = StartFloor(rig, "bench_floor_grpc_idle", rig.grpcAddr);
  if (!grpcFloor) return Fail(grpcFloor.error());
  if (auto line = WaitForLine(grpcFloor->logPath(), "connected", std::chrono::seconds(10)); !line) {
    return Fail(line.error());
  }
  std::this_thread::sleep_for(kSettle);

  auto driver0 = CpuSeconds(rig.driver.pid());
  auto floor0 = CpuSeconds(curlFloor->pid());
  if (!driver0 || !floor0) return Fail("cannot read CPU times at the start of the window");
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto driver1 = CpuSeconds(rig.driver.pid());
  auto floor1 = CpuSeconds(curlFloor->pid());
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60.0;
  if (!driver1 || !floor1) return Fail("cannot read CPU times at the end of the window");

  auto driverMem = Memory(rig.driver.pid());
  if (!driverMem) return Fail(driverMem.error());
  auto floorMem = Memory(grpcFloor->pid());
  if (!floorMem) return Fail(floorMem.error());
  return IdleFigures{
      .driverCpuPerMinute = (*driver1 - *driver0) / minutes,
      .floorCpuPerMinute = (*floor1 - *floor0) / minutes,
      .driverMemory = *driverMem,
      .floorMemory = *floorMem,
  };
}

}  // namespace bench

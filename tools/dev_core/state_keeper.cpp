#include "state_keeper.hpp"

#include <iostream>

#include "state_file.hpp"

namespace devcore {

using driversdk::Fail;
using driversdk::Result;

StateKeeper::StateKeeper(std::string path, DevCore& core) : path_(std::move(path)), core_(core) {}

Result<std::unique_ptr<StateKeeper>> StateKeeper::Open(std::string path, DevCore& core) {
  auto loaded = LoadStateFile(path);
  if (!loaded) return Fail(loaded.error());
  std::unique_ptr<StateKeeper> keeper(new StateKeeper(std::move(path), core));
  if (*loaded) {
    core.devices().Restore((*loaded)->devices);
    core.bus().ContinueAbove((*loaded)->bus_id_reserve);
    keeper->summary_ = "state " + keeper->path_ + ": " + std::to_string((*loaded)->devices.size()) +
                       " devices, bus ids continue above " +
                       std::to_string(core.bus().Status().last_id);
  } else {
    keeper->summary_ = "state " + keeper->path_ + ": a new file, bus ids start above " +
                       std::to_string(core.bus().Status().last_id);
  }
  // Nothing may be given out before a reserve is on disk.
  core.bus().RaiseIdCeiling(core.bus().Status().last_id);
  if (auto ok = keeper->writeIfChanged(true); !ok) {
    keeper->closed_ = true;  // nothing more to write on the way out
    return Fail(ok.error());
  }
  keeper->writer_ = std::jthread([k = keeper.get()](const std::stop_token& stop) { k->run(stop); });
  return keeper;
}

StateKeeper::~StateKeeper() { (void)Close(); }

Result<void> StateKeeper::writeIfChanged(bool always) {
  // The version first: a change made while the records are copied is seen
  // as new by the next look.
  const std::uint64_t version = core_.devices().Version();
  const std::int64_t last_id = core_.bus().Status().last_id;
  if (!always && version == written_version_ && last_id == written_last_id_) return {};
  SavedState state{last_id + kIdReserve, core_.devices().List()};
  if (auto ok = WriteStateFile(path_, EncodeState(state)); !ok) return Fail(ok.error());
  written_version_ = version;
  written_last_id_ = last_id;
  core_.bus().RaiseIdCeiling(state.bus_id_reserve);
  return {};
}

void StateKeeper::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // A change waits here at most one period: at most four writes a second.
    wake_.wait_for(lock, stop, kStateWritePeriod, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    auto ok = writeIfChanged(false);
    // One line when writing starts to fail, one when it works again.
    if (!ok && !failing_) std::cerr << "dev_core: " << ok.error().message() << std::endl;
    if (ok && failing_)
      std::cerr << "dev_core: state file " << path_ << " written again" << std::endl;
    failing_ = !ok;
    lock.lock();
  }
}

Result<void> StateKeeper::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
  return writeIfChanged(false);
}

}  // namespace devcore

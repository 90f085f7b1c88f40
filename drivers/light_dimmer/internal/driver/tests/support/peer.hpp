// Test access to the driver's loop-owned state.
#pragma once

#include <cstdint>

#include "driver/driver.hpp"

namespace driver {

struct LightDimmerDriverTestPeer {
  // Read only on the driver-message loop's own thread (from a Publisher
  // hook), or while no loop runs.
  static std::int64_t MsgAfter(const LightDimmerDriver& d) { return d.msgAfter; }
  static int RunningLoops(const LightDimmerDriver& d) { return d.wg.Count(); }
};

}  // namespace driver

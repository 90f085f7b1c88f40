// The driver's paths timed end to end: from a change made at the core (a
// desired value in the device's record, or a message on the bus) until the
// telemetry the driver sends for it is seen in the core's journal.
#pragma once

#include <vector>

#include "bare_floors.hpp"
#include "driversdk/error.hpp"
#include "rig.hpp"

namespace bench {

// Desired value set in the record (PUT) -> its telemetry seen, in ms. Each
// change is made at a random moment of the driver's tick, so the wait for
// the next tick is spread over the whole period.
driversdk::Result<std::vector<double>> MeasureDesired(Rig& rig, int samples);

// The driver's bus paths beside the same paths through the bus relay, whose
// samples alternate with the driver's so that both see the same load.
struct BusFigures {
  std::vector<double> driver;
  std::vector<double> relay;
};

// A dimming.set posted to the bus while the receiver's poll is held -> its
// telemetry seen, in ms. The rig's relay must run.
driversdk::Result<BusFigures> MeasureBus(Rig& rig, int samples);

struct BatchFigures {
  std::vector<double> driver;
  std::vector<double> relay;
  std::vector<double> bare;  // 200 bare unary calls back to back from the harness
};

// A poll reply that carries 200 messages -> the last of their 200 telemetry
// calls seen, in ms, once per run, for the driver and the relay; after each
// run, 200 calls of `bare` back to back. The rig's relay must run.
driversdk::Result<BatchFigures> MeasureBatch(Rig& rig, int runs, BareGrpc& bare);

}  // namespace bench

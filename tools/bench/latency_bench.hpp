// The driver's paths timed end to end: from a change made at the core (a
// desired value in the device's record, or a message on the bus) until the
// telemetry the driver sends for it is seen in the core's journal.
#pragma once

#include <vector>

#include "driversdk/error.hpp"
#include "rig.hpp"

namespace bench {

// Desired value set in the record (PUT) -> its telemetry seen, in ms. Each
// change is made at a random moment of the driver's tick, so the wait for
// the next tick is spread over the whole period.
driversdk::Result<std::vector<double>> MeasureDesired(Rig& rig, int samples);

// A dimming.set posted to the bus while the driver's poll is held -> its
// telemetry seen, in ms.
driversdk::Result<std::vector<double>> MeasureBus(Rig& rig, int samples);

// A poll reply that carries 200 messages -> the last of their 200 telemetry
// calls seen, in ms, once per run.
driversdk::Result<std::vector<double>> MeasureBatch(Rig& rig, int runs);

}  // namespace bench

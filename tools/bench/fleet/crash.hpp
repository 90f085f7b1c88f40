// The house through crashes of its core (make fleet with FLEET_FAULT=crash).
#pragma once

namespace fleet {

// Starts dev_core with a state file and `drivers` drivers, then for each
// outage of FLEET_OUTAGES (seconds, "5,30,120") kills dev_core with SIGKILL,
// keeps it away that long, starts it again on the same ports with its state,
// and measures every driver's recovery and a bus fan-out; prints a table.
// Returns the process's exit status: 0 when every target was met.
int RunCrashScenario(int drivers);

}  // namespace fleet

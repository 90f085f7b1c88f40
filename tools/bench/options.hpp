// How long and how much a run measures, from the environment, so that
// `make bench` can be shortened or lengthened without flags.
#pragma once

namespace bench {

struct Options {
  int idleSeconds = 60;      // BENCH_IDLE_SECONDS: idle CPU window, memory read at its end
  int desiredSamples = 100;  // BENCH_DESIRED_SAMPLES: desired value -> telemetry
  int busSamples = 200;      // BENCH_BUS_SAMPLES: bus message -> telemetry
  int batchRuns = 7;         // BENCH_BATCH_RUNS: poll replies of 200 messages
  int floorSamples = 1000;   // BENCH_FLOOR_SAMPLES: bare unary calls and bare round trips
  // BENCH_TLS=1: https drivers (against a second dev_core serving https) run
  // through the idle window beside the http driver.
  bool https = false;
};

Options OptionsFromEnvironment();

}  // namespace bench

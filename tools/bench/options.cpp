/*
 * Fills an Options from the environment, starting from the struct's own defaults, so a variable
 * that is unset or rejected leaves its field unchanged.
 */
#include "options.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

namespace {

// A positive integer from `name`, or `fallback` when unset or not one.
int positive(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // The whole text must be a number: "60s" stops at the s and falls back. An overflowing value
  // saturates at LONG_MAX and fails the upper bound, which also keeps the cast to int lossless.
  if (*end != '\0' || v <= 0 || v > 1'000'000) {
    std::fprintf(stderr, "process_bench: ignoring %s=%s (not a positive integer)\n", name, text);
    return fallback;
  }
  return static_cast<int>(v);
}

}  // namespace

Options OptionsFromEnvironment() {
  Options o;
  o.idleSeconds = positive("BENCH_IDLE_SECONDS", o.idleSeconds);
  o.desiredSamples = positive("BENCH_DESIRED_SAMPLES", o.desiredSamples);
  o.busSamples = positive("BENCH_BUS_SAMPLES", o.busSamples);
  o.batchRuns = positive("BENCH_BATCH_RUNS", o.batchRuns);
  o.floorSamples = positive("BENCH_FLOOR_SAMPLES", o.floorSamples);
  const char* tls = std::getenv("BENCH_TLS");
  o.https = tls != nullptr && std::string(tls) == "1";
  return o;
}

}  // namespace bench

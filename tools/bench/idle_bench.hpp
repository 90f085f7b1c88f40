// The driver left alone: CPU time it spends per minute while nothing changes,
// and its memory at the end of that window, each beside floor programs run
// over the same window and read from /proc the same way.
//
// Memory is read twice: with one copy of each program, and again once a
// second copy of each runs (a second driver for a device of its own). Pages
// of an executable or a library that only one process has touched count as
// private to it, but a second copy shares them; what stays private with the
// second copy running is what one more light costs.
#pragma once

#include "driversdk/error.hpp"
#include "proc_stats.hpp"
#include "rig.hpp"
#include "tls_rig.hpp"

namespace bench {

struct IdleFigures {
  double driverCpuPerMinute = 0;    // seconds of CPU per minute
  double floorCpuPerMinute = 0;     // the libcurl program: 4 keep-alive GETs a second
  double grpcCurlCpuPerMinute = 0;  // the same GETs beside a connected gRPC client
  // The physical floor: the same GETs over a bare socket beside a connected
  // gRPC client.
  double socketGrpcCpuPerMinute = 0;
  // With a second copy of each running.
  MemoryFigures driverMemory;
  MemoryFigures floorMemory;     // the gRPC client that only connects
  MemoryFigures grpcCurlMemory;  // gRPC client and libcurl session in one process
  // With one copy of each: the private part, in kB.
  long driverAlonePrivateKb = 0;
  long floorAlonePrivateKb = 0;
  long grpcCurlAlonePrivateKb = 0;

  // The https drivers, timed in the same window and read at the same
  // moments, one for each way of trusting the core's CA.
  struct Https {
    double cpuPerMinute = 0;
    long alonePrivateKb = 0;
    MemoryFigures memory;  // with a second copy running
  };
  Https httpsDir;     // SSL_CERT_DIR
  Https httpsBundle;  // SSL_CERT_FILE with the whole bundle
};

// The second copies are stopped on return; the second driver only once its
// open poll has ended, so that every poll the bus holds afterwards is the
// rig's own.
// With `tls`, the https drivers run through the same window.
driversdk::Result<IdleFigures> MeasureIdle(Rig& rig, int seconds, const TlsRig* tls = nullptr);

}  // namespace bench

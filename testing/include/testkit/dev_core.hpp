// dev_core as a child process on free loopback ports: started with both
// ports 0, it is ready once it has printed the ports it chose
// ("dev_core listening grpc=127.0.0.1:P http=127.0.0.1:Q", with " tls" after
// it when it serves https), and it ends with the DevCore that holds it.
#pragma once

#include <chrono>
#include <string>

#include "driversdk/error.hpp"
#include "testkit/child_process.hpp"

namespace testkit {

struct DevCore {
  ChildProcess process;
  std::string grpcAddr;  // 127.0.0.1:PORT
  std::string httpBase;  // http://127.0.0.1:PORT (https:// with --tls-cert)
  int grpcPort = 0;
  int httpPort = 0;
};

// Starts `command` (dev_core's path, its further flags, where its output
// goes) with "--grpc-addr 127.0.0.1:0 --http-addr 127.0.0.1:0" before those
// flags, and waits up to `timeout` for its listening line. Fails when the
// line does not come; the message carries what dev_core wrote instead.
driversdk::Result<DevCore> StartDevCore(Command command, std::chrono::milliseconds timeout);

}  // namespace testkit

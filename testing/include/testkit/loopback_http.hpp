// A cpp-httplib server on a free port of 127.0.0.1, served on a thread of
// its own until Stop or the end of the object. Handlers are registered on
// `server` before Start.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace testkit {

class LoopbackHttp {
 public:
  LoopbackHttp();
  ~LoopbackHttp();  // Stop
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Binds and returns once the server accepts requests; false when no port
  // could be bound or the server would not run.
  bool Start();
  // Stops serving and waits for the server thread. Idempotent.
  void Stop();

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::atomic<bool> listenEnded_{false};
  std::thread thread_;
};

}  // namespace testkit

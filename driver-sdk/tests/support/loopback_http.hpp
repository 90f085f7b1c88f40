// A cpp-httplib server on a free loopback port, run on its own thread for
// the life of the fixture. Handlers are registered before Start().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testing_support {

class LoopbackHttp {
 public:
  LoopbackHttp() { server.set_tcp_nodelay(true); }
  ~LoopbackHttp() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support

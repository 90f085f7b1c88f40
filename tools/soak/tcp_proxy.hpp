// A loopback TCP proxy in front of one of the core's ports. While "down" it
// does not listen (connections are refused) and every connection it carried
// has been reset, as if the server behind it had gone away; back "up" it
// listens on the same port again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/error.hpp"

namespace soak {

class TcpProxy {
 public:
  // Listens on 127.0.0.1 at a free port and forwards to 127.0.0.1:`upstream`.
  static driversdk::Result<std::unique_ptr<TcpProxy>> Start(std::uint16_t upstream);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Takes the proxy down or up; returns once that is in effect.
  driversdk::Result<void> SetDown(bool down);

 private:
  struct Conn;
  TcpProxy(int listener, std::uint16_t port, std::uint16_t upstream, int wake);
  void run();
  driversdk::Result<void> apply(bool down);
  void accept();

  const std::uint16_t port_;
  const std::uint16_t upstream_;
  const int wake_;  // eventfd: a command is waiting
  int listener_;    // -1 while down
  std::vector<std::unique_ptr<Conn>> conns_;

  std::mutex mu_;
  std::condition_variable applied_;
  bool stop_ = false;
  bool wantDown_ = false;
  unsigned requested_ = 0;
  unsigned done_ = 0;
  driversdk::Result<void> lastResult_;
  std::thread thread_;
};

}  // namespace soak

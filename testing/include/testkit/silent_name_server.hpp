// A name server that never answers: a UDP socket on a loopback address that
// reads every query and answers none, counting them. A resolver pointed at
// it waits out its whole timeout on every try, as behind a name server that
// is down or a firewall that drops DNS.
//
// resolv.conf names a server by address only (port 53), so OnPort53 binds
// port 53 of a loopback address picked at random from 127.0.0.0/8 (any of
// them reaches the loopback on Linux), which needs root or
// CAP_NET_BIND_SERVICE; tests that run concurrently get addresses of their
// own. The constructors throw std::runtime_error when no socket can be had.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <string>
#include <thread>

#include "driversdk/thread_annotations.hpp"

namespace testkit {

class SilentNameServer {
 public:
  // 127.0.0.1 on a free port.
  SilentNameServer();
  // Port 53 of a random loopback address.
  static SilentNameServer OnPort53();
  ~SilentNameServer();  // stops reading and closes the socket
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  SilentNameServer(SilentNameServer&& other) = delete;
  SilentNameServer& operator=(SilentNameServer&&) = delete;

  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  // A resolv.conf that names only this server, with `options` ("timeout:5
  // attempts:2") on its options line.
  std::string ResolvConf(const std::string& options) const;

  // Datagrams read so far.
  std::size_t Queries() const;
  // True once at least `count` datagrams have been read, false when
  // `timeout` passes first.
  bool WaitForQueries(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  SilentNameServer(const std::string& address, int port);
  void Run();

  int fd_ = -1;
  int stopFd_ = -1;
  std::string address_;
  int port_ = 0;
  mutable driversdk::Mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t queries_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace testkit

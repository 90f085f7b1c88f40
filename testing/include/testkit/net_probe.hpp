// Loopback sockets that let a test see what a client does on the network
// without a server in the way: a port that refuses, a listener that never
// answers, one that closes every connection, one whose every SYN is dropped,
// and counts of connections.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

// A TCP socket bound to 127.0.0.1:`*port` (0: a free port, written back to
// `*port`), listening with `backlog` unless that is 0. Throws
// std::runtime_error when the port cannot be had.
int ListenOnLoopback(int* port, int backlog, bool reuse = false);

// A TCP port on 127.0.0.1 that is bound but not listening: while this object
// lives, connections to it are refused and no one else can take the port.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that never answers: a gRPC client completes
// the TCP handshake with it (the kernel accepts on its behalf) but never
// gets a ready connection.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // True when a connection not yet taken is waiting (without waiting).
  bool HasPendingConnection() { return WaitForConnection(std::chrono::milliseconds(0)); }
  // True when a connection not yet taken arrives within `timeout`.
  bool WaitForConnection(std::chrono::milliseconds timeout);
  // Takes one connection and waits until the client closes it; true when it
  // did within `timeout`.
  bool WaitUntilClientCloses(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  int port_ = 0;
  int conn_ = -1;
};

// A TCP listener on 127.0.0.1 that accepts every connection and closes it
// at once, noting when each arrived: a core that is down, whose client's
// every connection attempt can be seen.
class ClosingListener {
 public:
  // Listens on `port`; 0 picks a free port.
  explicit ClosingListener(int port = 0);
  ~ClosingListener();  // stops listening
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  int Port() const { return port_; }
  std::vector<std::chrono::steady_clock::time_point> Attempts() const;

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> attempts_;
  std::thread thread_;
};

// A TCP listener on `address`:`port` ("::1", "127.0.0.1"; port 0: a free
// one) whose accept queue is full: it listens with a backlog of 0 and holds
// connections that nobody accepts until the kernel queues no more. Linux then
// drops every further SYN, so a new connect to it hangs (the client sends its
// SYN again and again) as to an address whose packets a firewall drops, or
// one from a stale AAAA record. Throws std::runtime_error when the address
// cannot be had or the queue does not fill.
class DroppingListener {
 public:
  explicit DroppingListener(const std::string& address, int port = 0);
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> queued_;  // the client ends of the connections that fill the queue
};

// How many TCP connections of this machine are established towards
// 127.0.0.1:`port` (client ends only).
int EstablishedConnectionsTo(int port);
// How many TCP connects of this machine towards `port` (any address) are
// still waiting for the SYN to be answered.
int ConnectingTo(int port);

}  // namespace testkit

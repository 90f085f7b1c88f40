// The machine's TCP sockets as the kernel lists them (/proc/net/tcp and
// /proc/net/tcp6, this network namespace), for a harness to say what stood
// in the way when a connection to its own server failed, and to watch the
// ephemeral ports during a run: how many sockets there are in each state,
// which use a given local port (and which processes hold them), how many go
// towards a given port, and which are connected to themselves (same address
// and port at both ends: a connect to a port where nothing listened that
// picked that very port as its source).
//
// Everything here reads /proc once per call and fails only by returning
// less: a socket that goes away while it is read is not listed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/sync.hpp"
#include "driversdk/thread_annotations.hpp"

namespace soak {

struct TcpSocket {
  std::string localAddress;  // "127.0.0.1", or the kernel's hex for IPv6
  std::uint16_t localPort = 0;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  std::string state;        // "ESTAB", "TIME_WAIT", "LISTEN", ...
  unsigned long inode = 0;  // 0 once no process holds it (TIME_WAIT, orphans)

  bool SelfConnected() const {
    return state != "LISTEN" && localPort == remotePort && localAddress == remoteAddress;
  }
};

std::vector<TcpSocket> ReadTcpSockets();

// "ESTAB 120, TIME_WAIT 31, LISTEN 12, ...", the most frequent first, and
// the total.
std::string StateCounts(const std::vector<TcpSocket>& sockets);

// For each inode of `inodes`, "name (pid N)" of a process that holds it, or
// "" when none was found. Scans /proc/*/fd.
std::vector<std::string> Holders(const std::vector<unsigned long>& inodes);

// One paragraph on 127.0.0.1:`port` for a failure message: whether something
// listens there and who; the other sockets using it as their local port (by
// state, self-connected ones, who holds them); the sockets going towards it
// (by state); the machine's counts by state and its ephemeral port range.
std::string DescribePort(std::uint16_t port);

// Samples the sockets every `period` on a thread of its own and keeps the
// largest figures seen since the last Take: the sockets in TIME_WAIT, the
// sockets towards `watched` (the ports used up towards one destination),
// and the self-connected sockets, with where they were.
class PortWatch {
 public:
  struct Peak {
    int timeWait = 0;
    int towardsWatched = 0;
    int selfConnected = 0;
    std::string selfConnectedAt;  // "127.0.0.1:P (ESTAB, held by ...)", the first seen
    int samples = 0;
  };

  PortWatch(std::uint16_t watched, std::chrono::milliseconds period);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // The peaks since the last call, and starts afresh.
  Peak Take() DRIVERSDK_EXCLUDES(mu_);

 private:
  void Run();

  const std::uint16_t watched_;
  const std::chrono::milliseconds period_;
  driversdk::StopSignal stop_;
  driversdk::Mutex mu_;
  Peak peak_ DRIVERSDK_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace soak

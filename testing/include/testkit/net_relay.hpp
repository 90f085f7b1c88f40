// A user-space TCP relay on a free port of 127.0.0.1 in front of a backend
// port of 127.0.0.1, for tests and tools that need a network less kind than
// loopback ("weather"): per direction it can split each write in two with a
// pause between the parts, hold every chunk back for a while, and cut a
// connection after so many bytes. It can also go "down": it stops listening
// (connections are refused) and resets every connection it carried, as if
// the server behind it had gone away; back "up" it listens on the same port.
//
// One thread of its own moves the bytes; every method may be called from any
// thread. The weather is read as each chunk arrives, so a change applies to
// the connections already carried too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driversdk/error.hpp"
#include "driversdk/thread_annotations.hpp"

namespace testkit {

// What happens to the bytes of one direction of every connection.
struct Weather {
  // Each chunk read from a side (what one read took: a write of the peer, or
  // several) is passed on in two parts: the first `splitAt` bytes (a chunk no
  // longer than that passes whole), or, with `splitRandom`, cut at a random
  // point; the second part follows `splitPause` after the first.
  std::optional<std::size_t> splitAt{};
  bool splitRandom = false;
  std::chrono::milliseconds splitPause{0};
  // Every chunk is passed on this long after it was read.
  std::chrono::milliseconds delay{0};
  // After this many bytes went this way, the connection is closed on both
  // sides (an orderly end once those bytes are out): a reply cut off in the
  // middle.
  std::optional<std::size_t> cutAfter{};
};

class NetRelay {
 public:
  // Listens on 127.0.0.1 at a free port and forwards to 127.0.0.1:`backend`.
  // `seed` makes the random split points repeatable.
  static driversdk::Result<std::unique_ptr<NetRelay>> Start(std::uint16_t backend,
                                                            std::uint32_t seed = 1);
  ~NetRelay();
  NetRelay(const NetRelay&) = delete;
  NetRelay& operator=(const NetRelay&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The weather of what the client sends and of what comes back to it.
  void SetWeather(const Weather& toBackend, const Weather& toClient);

  // Takes the relay down or up; returns once that is in effect.
  driversdk::Result<void> SetDown(bool down);

  // How many times the first part of a split chunk was passed on whole while
  // its second part waits; waits until that count reaches `count`, true if it
  // did within `timeout`.
  int Splits() const;
  bool WaitForSplits(int count, std::chrono::milliseconds timeout) const;
  // Connections accepted, and connections ended by `cutAfter`.
  int Connections() const;
  int Cuts() const;

 private:
  struct Conn;
  NetRelay(int listener, std::uint16_t port, std::uint16_t backend, int wake, std::uint32_t seed);
  void Run();
  driversdk::Result<void> Apply(bool down);
  void Accept();
  void Wake() const;

  const std::uint16_t port_;
  const std::uint16_t backend_;
  const int wake_;  // eventfd: a command is waiting
  const std::uint32_t seed_;
  // Only the relay's thread touches these while it runs.
  int listener_;  // -1 while down
  std::vector<std::unique_ptr<Conn>> conns_;

  mutable driversdk::Mutex mu_;
  mutable std::condition_variable changed_;
  bool stop_ DRIVERSDK_GUARDED_BY(mu_) = false;
  bool wantDown_ DRIVERSDK_GUARDED_BY(mu_) = false;
  unsigned requested_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  unsigned done_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  driversdk::Result<void> lastResult_ DRIVERSDK_GUARDED_BY(mu_);
  Weather toBackend_ DRIVERSDK_GUARDED_BY(mu_);
  Weather toClient_ DRIVERSDK_GUARDED_BY(mu_);
  int splits_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  int connections_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  int cuts_ DRIVERSDK_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace testkit

// Finishes, on one thread of its own, the connections that the HTTP
// client's requests gave up on at their deadlines while they were under way
// (PendingConnection: being dialled, in their TLS handshake, or waiting for
// the reply to a request that went out whole), and keeps each, once made, for the
// thread whose request handed it over: that thread's next request with the
// same key (scheme, host and port) takes it, or waits for it while it is
// still under way, instead of dialling again. A connection is never given to
// another thread, and it is checked again as it is taken.
//
// Bounds: one connection per thread and key, kMostHeld (8) in the process;
// each is closed kHeldFor (5 s) after it was handed over unless its thread
// has taken it by then, made or not. A connection the bounds refuse is
// closed at once, as every connection its request gave up on used to be.
// The thread starts with the first connection handed over and then stays for
// the life of the process, waiting in poll(2) with nothing to do; from the
// moment the process begins to exit (its exit handlers run) it touches no
// connection again, so that OpenSSL's own exit handler never frees what a
// handshake under way still uses.
//
// Threads: every method may be called from any thread. An Owner stands for
// one thread's requests; its connections are closed when it is destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driversdk/thread_annotations.hpp"
#include "http_pending.hpp"
#include "http_socket.hpp"

namespace driversdk::http_detail {

class Finisher {
 public:
  static constexpr std::size_t kMostHeld = 8;
  static constexpr Clock::duration kHeldFor = std::chrono::seconds(5);

  // The connections of one thread, and the signal that one of them became
  // ready or was closed: Fd() is readable (POLLIN) from then until Clear().
  class Owner {
   public:
    Owner() = default;
    ~Owner();  // its connections are closed soon after
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    int Fd() const { return signal_.Fd(); }
    void Clear() const { signal_.Drain(); }

   private:
    friend class Finisher;
    Waker signal_;
  };

  // The process's finisher; never destroyed.
  static Finisher& Process();

  // Takes over `conn` for `owner` and `key`. False when a bound refuses it
  // (one for that owner and key is held already, or kMostHeld are) or no
  // thread can be started; `conn` is then closed.
  bool Adopt(const std::shared_ptr<Owner>& owner, const std::string& key, PendingConnection conn)
      DRIVERSDK_EXCLUDES(mu_);

  // The owner's connection for `key`, stepped once more first: taken and
  // returned when it is ready; otherwise whether one is still under way.
  struct Taken {
    std::optional<Transport> transport;
    bool underWay = false;
  };
  Taken Take(const Owner& owner, const std::string& key) DRIVERSDK_EXCLUDES(mu_);

  // Closes the owner's connection for `key`, if there is one.
  void Drop(const Owner& owner, const std::string& key) DRIVERSDK_EXCLUDES(mu_);

  // Connections held now, made or under way.
  std::size_t Held() const DRIVERSDK_EXCLUDES(mu_);

  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

 private:
  struct Item;
  Finisher();
  ~Finisher();
  void Run() DRIVERSDK_EXCLUDES(mu_);
  // Steps every connection, closing those that failed, whose time is up or
  // whose owner is gone; signals the owners of those that changed.
  void StepAllLocked(Clock::time_point now) DRIVERSDK_REQUIRES(mu_);
  void StopForExit() DRIVERSDK_EXCLUDES(mu_);

  const Waker wake_;  // the thread's poll ends: the set of connections changed
  mutable Mutex mu_;
  std::vector<std::unique_ptr<Item>> items_ DRIVERSDK_GUARDED_BY(mu_);
  bool running_ DRIVERSDK_GUARDED_BY(mu_) = false;
  bool exitHandled_ DRIVERSDK_GUARDED_BY(mu_) = false;  // StopForExit is registered
  bool exiting_ DRIVERSDK_GUARDED_BY(mu_) = false;
};

}  // namespace driversdk::http_detail

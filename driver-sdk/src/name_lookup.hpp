// Name lookups for the HTTP client's connects, bounded: a name server that
// never answers costs at most one thread per host and port at a time.
//
// getaddrinfo cannot be cancelled and may block for as long as resolv.conf
// lets it (timeout x attempts, per name tried). Each lookup therefore runs
// on a thread of its own, and a caller waits for it only until its own
// deadline or a wake of its Waker. A caller that asks for a host and port
// whose lookup is still running waits for that same lookup instead of
// starting another, so a slow name server never holds more than one thread
// per host and port, however many connects come and go.
//
// Answers are not kept: a lookup's answer goes to the callers waiting for it
// when it arrives, and the lookup is then over. When every caller has given
// up before the answer comes, the thread drops the answer and ends; the next
// connect after that starts a fresh lookup. Name server answers change
// (a local cache, where the system runs one, keeps them for their TTL), so
// nothing here serves an old one.
//
// Threads: Resolve may be called from any thread. A lookup thread holds the
// shared state it writes to, not the NameLookups object, so destroying the
// object (or the process-wide one being left at exit) never leaves a running
// lookup writing to freed memory.
#pragma once

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "http_socket.hpp"

namespace driversdk::http_detail {

// A getaddrinfo list, shared by every caller that waited for the lookup;
// freed with the last of them.
using AddrList = std::shared_ptr<const addrinfo>;

// Turns a host name and a numeric service (port) into addresses, blocking
// as long as it takes; the error is a text such as gai_strerror's.
using Resolver = std::function<std::expected<AddrList, std::string>(const std::string& host,
                                                                    const std::string& service)>;

// getaddrinfo for TCP with `flags` (AI_...), any address family; the error
// is gai_strerror's text.
std::expected<AddrList, std::string> GetAddrInfo(const std::string& host,
                                                 const std::string& service, int flags);

// getaddrinfo for TCP, any address family the machine has configured.
std::expected<AddrList, std::string> SystemResolve(const std::string& host,
                                                   const std::string& service);

class NameLookups {
 public:
  explicit NameLookups(Resolver resolver);
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;
  // Running lookups go on; their answers are dropped.
  ~NameLookups() = default;

  // The process-wide lookups with SystemResolve; never destroyed.
  static NameLookups& System();

  // The addresses of `host`: from the lookup of `host`:`port` that is
  // running, or from a new one. Ends with Timeout at the deadline and Woken
  // on a wake; fails with "dial tcp: lookup <host>: <text>" when the lookup
  // does, or when no thread can be started for it.
  IoResult<AddrList> Resolve(const std::string& host, std::uint16_t port, const Deadline& deadline,
                             const Waker& waker);

  // Lookup threads running now.
  std::size_t Running() const;
  // Waits until no lookup thread runs; false when `timeout` passes first.
  bool WaitIdle(std::chrono::steady_clock::duration timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace driversdk::http_detail

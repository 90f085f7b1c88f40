// A stand-in for the service manager's notification socket: an AF_UNIX
// datagram socket bound to a path or, after a leading "@", an abstract name,
// from which a test takes the datagrams one by one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "driversdk/error.hpp"

namespace testkit {

struct Datagram {
  std::string text;
  std::chrono::steady_clock::time_point receivedAt;
  // True when one of the datagram's newline-separated assignments is `line`.
  bool Has(std::string_view line) const;
  // The value of the assignment `key`=..., if there is one.
  std::optional<std::string> Value(std::string_view key) const;
};

class NotifyListener {
 public:
  // Binds `name`; throws std::runtime_error when it cannot.
  explicit NotifyListener(std::string name);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  const std::string& Name() const { return name_; }
  // The next datagram, waiting up to `timeout` for it.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout);
  // Sends itself datagrams "FILL" until its queue takes no more, as a busy
  // service manager's does, whatever net.unix.max_dgram_qlen and the send
  // buffers allow; returns how many it took. Fails when a sender is refused
  // for another reason, or when 65536 datagrams did not fill the queue.
  driversdk::Result<int> FillQueue();

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace testkit

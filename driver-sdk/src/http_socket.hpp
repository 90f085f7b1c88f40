// The transport under the HTTP client: non-blocking TCP sockets whose every
// wait is bounded by a deadline and ended early by a Waker.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace driversdk::http_detail {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: wait as long as it takes

// Why an operation stopped: its deadline passed, its Waker was woken, or the
// operating system reported a failure (`text` says which, Go's way:
// "dial tcp 127.0.0.1:80: connect: connection refused").
struct IoError {
  enum class Kind { Timeout, Woken, Failed };
  Kind kind = Kind::Failed;
  std::string text;
  bool peerClosed = false;  // the peer ended or reset the connection
};
template <class T>
using IoResult = std::expected<T, IoError>;

// An eventfd that ends the waits of one thread: Wake() may be called from
// any thread; the wake stays pending until Drain().
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake() const;
  void Drain() const;
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool drainedAfterWake_ = false;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), the deadline
// passes or the waker is woken. A pending wake wins over readiness.
IoResult<void> WaitFor(int fd, short events, const Deadline& deadline, const Waker& waker);

// The one rule for "address or name", shared by the dial and the TLS checks:
// `host` is an address when getaddrinfo reads it as one with AI_NUMERICHOST,
// which takes the older forms too ("127.1", "0x7f.0.0.1", "010.0.0.1" is
// 8.0.0.1). Returns the address's canonical text ("127.0.0.1", "::1"), the
// address the dial connects to; nothing for a name.
std::optional<std::string> AddressOf(const std::string& host);

// A connected TCP socket (TCP_NODELAY, non-blocking), closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // Resolves `host` (an address literal at once; a name through
  // NameLookups::System(), on a helper thread so that the deadline and the
  // Waker bound the lookup too, one lookup per host and port at a time) and
  // connects to the first address that accepts.
  static IoResult<Socket> Connect(const std::string& host, std::uint16_t port,
                                  const Deadline& deadline, const Waker& waker);

  // Sends all of `parts`.
  IoResult<void> SendAll(std::span<const iovec> parts, const Deadline& deadline,
                         const Waker& waker);
  // Reads what is there, waiting for at least one byte; 0 at the end of the
  // stream.
  IoResult<std::size_t> Receive(char* buf, std::size_t size, const Deadline& deadline,
                                const Waker& waker);

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool drainedAfterWake_ = false;
};

}  // namespace driversdk::http_detail

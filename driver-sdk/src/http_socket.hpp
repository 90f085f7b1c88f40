// The transport under the HTTP client: non-blocking TCP sockets whose every
// wait is bounded by a deadline and ended early by a Waker, and the dial
// that connects one to a host's addresses.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct addrinfo;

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

// As WaitFor, for any of `fds` (each with its events; their revents are
// set): returns once one is ready, or once `due` (when given) has come.
IoResult<void> WaitForAny(std::span<pollfd> fds, const std::optional<Clock::time_point>& due,
                          const Deadline& deadline, const Waker& waker);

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

  // Dialer::Resolve and Dialer::Continue: the first of `host`'s addresses
  // that accepts, the others tried as RFC 8305 describes (see Dialer).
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

// One address and port to connect to.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int Family() const { return addr.ss_family; }
  std::string Text() const;  // "127.0.0.1:80", "[::1]:80"
};

// A lookup's addresses in the order a dial tries them (RFC 8305, section 4):
// getaddrinfo's order (which already sorts them as RFC 6724 says), with the
// address families taking turns from the first address's family on:
// [::1, ::2, 127.0.0.1, 127.0.0.2] is tried as ::1, 127.0.0.1, ::2, 127.0.0.2.
std::vector<Endpoint> AttemptOrder(const addrinfo* list);

// How long an attempt goes on alone before the next one starts beside it.
constexpr Clock::duration kAttemptDelay = std::chrono::milliseconds(250);

// A connect to the first of several addresses that accepts, as RFC 8305
// ("Happy Eyeballs") describes it: the first attempt starts at once; each
// further one starts when the one before has gone on alone for
// `attemptDelay`, or at once when an attempt fails (refused, unreachable, no
// such address family on this machine); the attempts under way go on beside
// it. The first attempt to connect wins and the others are closed. When every
// attempt has failed, the dial fails with the failure that came last
// ("dial tcp 127.0.0.1:80: connect: Connection refused"). So a dead first
// address (a firewall that drops every SYN, a stale AAAA record) costs every
// connect `attemptDelay`, not the whole deadline.
//
// Resumable: Continue ends at its deadline or its Waker's wake with the
// attempts still under way, and the dial may be continued later (Continue
// again, or Step on a thread that waits for Want's descriptors itself).
// One thread at a time.
class Dialer {
 public:
  explicit Dialer(std::vector<Endpoint> endpoints, Clock::duration attemptDelay = kAttemptDelay);

  // Resolves `host` (an address literal at once; a name through
  // NameLookups::System(), on a helper thread so that the deadline and the
  // Waker bound the lookup too, one lookup per host and port at a time) and
  // prepares a dial of its addresses; no attempt has started yet. Fails with
  // "dial tcp <host>: no address" when the lookup gave none.
  static IoResult<Dialer> Resolve(const std::string& host, std::uint16_t port,
                                  const Deadline& deadline, const Waker& waker);

  // Steps and waits until an attempt connects or every attempt has failed;
  // Timeout at the deadline and Woken on a wake, the attempts going on.
  IoResult<Socket> Continue(const Deadline& deadline, const Waker& waker);

  // Without waiting: looks at the attempts under way and starts the ones
  // that are due. The connected socket, the failure once every attempt has
  // failed, or nothing while attempts go on.
  std::optional<IoResult<Socket>> Step();
  // What Step waits for: the attempts' descriptors (POLLOUT) added to `fds`,
  // and when the next attempt is due, if that is sooner than `due`.
  void Want(std::vector<pollfd>& fds, std::optional<Clock::time_point>& due) const;

 private:
  struct Attempt {
    Socket socket;
    std::string where;  // "dial tcp [::1]:80"
  };
  // Starts the attempt at endpoints_[next_++]; the socket when it connected
  // at once.
  std::optional<Socket> StartNext();

  std::vector<Endpoint> endpoints_;
  Clock::duration attemptDelay_;
  std::size_t next_ = 0;
  std::vector<Attempt> attempts_;
  Clock::time_point nextDue_{};  // when the next attempt starts while these go on
  IoError last_{IoError::Kind::Failed, "dial tcp: no address", false};
};

}  // namespace driversdk::http_detail

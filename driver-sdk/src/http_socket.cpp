/*
 * Resolves a host, dials its addresses and moves bytes over the connected non-blocking socket,
 * with waits built on poll over the descriptor and the caller's wake eventfd. Connect runs
 * Dialer::Resolve, which orders the addresses, then Dialer::Continue, which alternates Step, Want
 * and WaitForAny until Step yields a socket or the last failure. Step must run before Want, as it
 * starts the attempts that Want lists. On a connected socket SendAll tries first and waits only
 * when the kernel's buffer is full, whereas Receive waits first. A wake stays pending in the
 * eventfd until it is drained, so later waits on that Waker end too.
 */
#include "http_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "driversdk/posix.hpp"
#include "name_lookup.hpp"

namespace driversdk::http_detail {
namespace {

std::unexpected<IoError> Failed(std::string text, bool peerClosed = false) {
  return std::unexpected(IoError{IoError::Kind::Failed, std::move(text), peerClosed});
}

// Takes any family but AF_INET6 for IPv4. The brackets around an IPv6 address keep its colons
// apart from the one before the port.
std::string EndpointText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(addr);
  ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
  port = ntohs(in4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

// `host` read as an address (see AddressOf), or nothing for a name.
AddrList ParseAddress(const std::string& host, const std::string& service) {
  // AI_NUMERICHOST keeps getaddrinfo from asking a name server, so this needs no deadline; a
  // failure becomes an empty list, which callers take to mean a name.
  return GetAddrInfo(host, service, AI_NUMERICHOST | AI_NUMERICSERV).value_or(nullptr);
}

IoResult<AddrList> ResolveHost(const std::string& host, std::uint16_t port,
                               const Deadline& deadline, const Waker& waker) {
  // An address literal needs no lookup.
  if (AddrList literal = ParseAddress(host, std::to_string(port))) return literal;
  // A name: one lookup per host and port at a time, shared by its callers.
  return NameLookups::System().Resolve(host, port, deadline, waker);
}

}  // namespace

std::optional<std::string> AddressOf(const std::string& host) {
  // The service "0" is a filler: only the address is read from the result.
  const AddrList list = ParseAddress(host, "0");
  if (!list) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* addr = list->ai_addr;
  // inet_ntop takes the bare address bytes, which lie at a different offset in each family's
  // sockaddr.
  const void* bytes =
      addr->sa_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
  if (::inet_ntop(addr->sa_family, bytes, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

IoResult<void> WaitFor(int fd, short events, const Deadline& deadline, const Waker& waker) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      // The time left is worked out anew on each round, so signals that interrupt poll cannot
      // stretch the wait. A deadline already past gives Timeout without a look at the descriptors.
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        return std::unexpected(IoError{IoError::Kind::Timeout, "timeout", false});
      }
      // Rounded up: the wait ends no earlier than the deadline.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // With 0.4 ms left this is 1, where rounding down would give 0 and spin. The cap keeps the
      // value within poll's int; a wait cut short by it just goes round again.
      timeoutMs = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("poll: " + ErrnoText(errno));
    }
    // Looked at before the descriptor, so a wake that comes together with data is reported as
    // Woken.
    if (fds[1].revents != 0) {
      return std::unexpected(IoError{IoError::Kind::Woken, "woken", false});
    }
    // POLLERR and POLLHUP count as ready too: the caller's next socket call then learns what
    // happened.
    if (fds[0].revents != 0) return {};
  }
}

IoResult<void> WaitForAny(std::span<pollfd> fds, const std::optional<Clock::time_point>& due,
                          const Deadline& deadline, const Waker& waker) {
  // A copy with the waker last, so the caller's span keeps its size and order.
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back({waker.Fd(), POLLIN, 0});
  for (;;) {
    const auto now = Clock::now();
    if (deadline && *deadline <= now) {
      return std::unexpected(IoError{IoError::Kind::Timeout, "timeout", false});
    }
    // Success with no descriptor ready: the caller's revents are left as they were. When the
    // deadline has passed as well, the test above has already returned Timeout.
    if (due && *due <= now) return {};
    std::optional<Clock::time_point> until = deadline;
    // The sooner of the two bounds the poll. With the deadline 5 s away and the next attempt due
    // in 250 ms, poll gets 250 and the following round returns through the test of `due`.
    if (due && (!until || *due < *until)) until = due;
    int timeoutMs = -1;
    if (until) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      timeoutMs = ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
    }
    const int n = ::poll(all.data(), all.size(), timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed("poll: " + ErrnoText(errno));
    }
    if (all.back().revents != 0) {
      return std::unexpected(IoError{IoError::Kind::Woken, "woken", false});
    }
    if (n > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
      return {};
    }
  }
}

Waker::Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

// Wakes add up in the eventfd's counter, so several before a Drain count as one pending wake.
void Waker::Wake() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// One read sets the counter back to zero however many wakes it holds; with none pending it returns
// at once, the descriptor being non-blocking.
void Waker::Drain() const {
  std::uint64_t count = 0;
  (void)!::read(fd_, &count, sizeof count);
}

// The source is left with -1, so the descriptor has one owner and is closed once; the drain flag
// goes with the descriptor it describes.
Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      drainedAfterWake_(std::exchange(other.drainedAfterWake_, false)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    drainedAfterWake_ = std::exchange(other.drainedAfterWake_, false);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// The dialer lives only for this call: on Timeout or Woken its attempts are closed with it. A dial
// that is to be continued later needs a Dialer of the caller's own.
IoResult<Socket> Socket::Connect(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline, const Waker& waker) {
  auto dialer = Dialer::Resolve(host, port, deadline, waker);
  if (!dialer) return std::unexpected(std::move(dialer.error()));
  return dialer->Continue(deadline, waker);
}

// The position is local, so after a Timeout, a wake or a failure the caller cannot tell how much
// went out, and the stream may end inside a part.
IoResult<void> Socket::SendAll(std::span<const iovec> parts, const Deadline& deadline,
                               const Waker& waker) {
  // Where the sending stands: the part and how much of it went out. Each
  // call hands the kernel what is left of up to kBatch parts, from a copy on
  // the stack.
  constexpr std::size_t kBatch = 16;
  std::size_t first = 0;
  std::size_t offset = 0;
  for (;;) {
    // Steps over finished and empty parts, so the batch below holds at least one byte to send.
    while (first < parts.size() && offset == parts[first].iov_len) {
      ++first;
      offset = 0;
    }
    if (first == parts.size()) return {};
    std::array<iovec, kBatch> batch;  // the first `count` are set
    std::size_t count = 0;
    for (std::size_t i = first; i < parts.size() && count < kBatch; ++i) {
      const std::size_t skip = i == first ? offset : 0;
      if (parts[i].iov_len == skip) continue;
      batch[count++] = iovec{static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
    }
    msghdr msg{};
    msg.msg_iov = batch.data();
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would
    // by default end the process.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ready = WaitFor(fd_, POLLOUT, deadline, waker); !ready) {
          return std::unexpected(ready.error());
        }
        continue;
      }
      const int err = errno;
      return Failed("write: " + ErrnoText(err), err == EPIPE || err == ECONNRESET);
    }
    auto sent = static_cast<std::size_t>(n);
    // A send may stop anywhere in the batch. With parts of 5 and 10 bytes and 8 sent, the first is
    // done and `offset` is 3 in the second, so the next call offers its last 7 bytes.
    while (sent > 0 && first < parts.size()) {
      const std::size_t step = std::min(sent, parts[first].iov_len - offset);
      offset += step;
      sent -= step;
      if (offset == parts[first].iov_len) {
        ++first;
        offset = 0;
      }
    }
  }
}

IoResult<std::size_t> Socket::Receive(char* buf, std::size_t size, const Deadline& deadline,
                                      const Waker& waker) {
  for (;;) {
    if (auto ready = WaitFor(fd_, POLLIN, deadline, waker); !ready) {
      // Bytes that arrived before a cancel still belong to the reply: the
      // first wake takes what the socket holds, once, so that a stream that
      // never pauses cannot hold the cancel off.
      if (ready.error().kind == IoError::Kind::Woken && !drainedAfterWake_) {
        drainedAfterWake_ = true;
        // May find nothing, as the wake can come without data; an end of stream or an error here
        // is left unreported and Woken is returned.
        const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
      }
      return std::unexpected(ready.error());
    }
    const ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    // Zero is the end of the stream, so `size` must not be 0: an empty buffer would look the same.
    if (n >= 0) return static_cast<std::size_t>(n);
    // Readiness is only a hint, and the bytes may be gone by the time of the read; waiting again
    // keeps the deadline and the waker in force.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int err = errno;
    return Failed("read: " + ErrnoText(err), err == ECONNRESET);
  }
}

// ---- the dial -----------------------------------------------------------------

std::string Endpoint::Text() const {
  return EndpointText(reinterpret_cast<const sockaddr*>(&addr));
}

std::vector<Endpoint> AttemptOrder(const addrinfo* list) {
  std::vector<Endpoint> first;  // of the first address's family
  std::vector<Endpoint> other;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // An address longer than sockaddr_storage would overrun the copy below.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    (first.empty() || e.Family() == first.front().Family() ? first : other).push_back(e);
  }
  std::vector<Endpoint> order;
  order.reserve(first.size() + other.size());
  // Runs to the end of the longer list: with one IPv4 address first and three IPv6 ones, the order
  // is the IPv4 one, then the three in turn.
  for (std::size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

Dialer::Dialer(std::vector<Endpoint> endpoints, Clock::duration attemptDelay)
    : endpoints_(std::move(endpoints)), attemptDelay_(attemptDelay) {}

IoResult<Dialer> Dialer::Resolve(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline, const Waker& waker) {
  // poll ignores a negative descriptor, so without an eventfd no wake could end the dial. The
  // Waker keeps no errno, hence the fixed EMFILE.
  if (waker.Fd() < 0) return Failed("dial tcp: eventfd: " + ErrnoText(EMFILE));
  auto addrs = ResolveHost(host, port, deadline, waker);
  if (!addrs) return std::unexpected(std::move(addrs.error()));
  std::vector<Endpoint> order = AttemptOrder(addrs->get());
  if (order.empty()) return Failed("dial tcp " + host + ": no address");
  return Dialer(std::move(order));
}

// Nothing returned has two meanings: the attempt is under way and was added to attempts_, or it
// failed and last_ says why. Needs next_ to be below the number of endpoints.
std::optional<Socket> Dialer::StartNext() {
  const Endpoint& to = endpoints_[next_++];
  std::string where = "dial tcp " + to.Text();
  const int fd = ::socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    last_ = Failed(where + ": socket: " + ErrnoText(errno)).error();
    return std::nullopt;
  }
  // Owns the descriptor from here on, so the failure return below closes it.
  Socket sock(fd);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) == 0) return sock;
  if (errno != EINPROGRESS) {
    last_ = IoError{IoError::Kind::Failed, where + ": connect: " + ErrnoText(errno), false};
    return std::nullopt;
  }
  attempts_.push_back({std::move(sock), std::move(where)});
  // Counted from the latest attempt under way; one that fails as it starts leaves the time alone.
  nextDue_ = Clock::now() + attemptDelay_;
  return std::nullopt;
}

// After a socket has been returned the dialer is not to be stepped again: with attempts_ empty, it
// would dial the next address. After the final failure, another Step returns that failure again.
std::optional<IoResult<Socket>> Dialer::Step() {
  bool failed = false;  // an attempt failed: the next one starts at once
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    pollfd p{it->socket.Fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) {
      ++it;
      continue;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Poll reports a finished connect whether it succeeded or was refused; SO_ERROR tells which, 0
    // meaning connected.
    if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      // Moved out before the list is cleared, which would otherwise close the winner too.
      Socket won = std::move(it->socket);
      attempts_.clear();  // the others are closed
      return won;
    }
    last_ = IoError{IoError::Kind::Failed, it->where + ": connect: " + ErrnoText(err), false};
    it = attempts_.erase(it);
    failed = true;
  }
  // One new attempt when one failed or the delay has passed; and at once
  // another for each that fails as it starts.
  while (next_ < endpoints_.size() && (attempts_.empty() || failed || Clock::now() >= nextDue_)) {
    // The failure is used up by this start, so two attempts that failed in the same step bring on
    // one new attempt, not two.
    failed = false;
    const std::size_t before = attempts_.size();
    if (auto sock = StartNext()) {
      attempts_.clear();
      return std::move(*sock);
    }
    if (attempts_.size() > before) break;  // under way
    failed = true;
  }
  if (attempts_.empty()) return std::unexpected(last_);
  return std::nullopt;
}

void Dialer::Want(std::vector<pollfd>& fds, std::optional<Clock::time_point>& due) const {
  for (const Attempt& a : attempts_) fds.push_back({a.socket.Fd(), POLLOUT, 0});
  // With no attempts left no time is given, because Step starts the next address without waiting
  // for nextDue_.
  if (next_ < endpoints_.size() && !attempts_.empty() && (!due || nextDue_ < *due)) {
    due = nextDue_;
  }
}

IoResult<Socket> Dialer::Continue(const Deadline& deadline, const Waker& waker) {
  std::vector<pollfd> fds;
  for (;;) {
    if (auto done = Step()) return std::move(*done);
    // The set is built afresh each round, as Step may have closed attempts or added one. The
    // revents go unused: Step polls each attempt itself.
    fds.clear();
    std::optional<Clock::time_point> due;
    Want(fds, due);
    if (auto ready = WaitForAny(fds, due, deadline, waker); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

}  // namespace driversdk::http_detail

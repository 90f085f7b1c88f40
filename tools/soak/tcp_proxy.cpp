/*
 * Forwards loopback TCP connections to an upstream port and can be taken down and brought back on
 * the same port. One thread owns the listener and the connections and does the forwarding in a
 * poll loop. Other threads change only the request fields, under the mutex, and write to an
 * eventfd to wake the loop. A request to go down or up returns once the loop has carried it out.
 */
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace soak {

using driversdk::Fail;
using driversdk::Result;

namespace {

// Bytes buffered per direction before reading from that side pauses.
constexpr std::size_t kBufferCap = 256 * 1024;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::string errnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

Result<int> listenOn(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errnoText("socket"));
  const int one = 1;
  // Lets the same port be bound again while connections from before an outage still linger in the
  // kernel.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    // The text is made before close, which may overwrite errno.
    const std::string why = errnoText(("listen on 127.0.0.1:" + std::to_string(port)).c_str());
    close(fd);
    return Fail(why);
  }
  return fd;
}

// Closes with a reset rather than an orderly end.
void resetClose(int fd) {
  // Lingering switched on with zero seconds makes close drop unsent bytes and send a reset.
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

}  // namespace

// One forwarded connection: a (the client) and b (the upstream), and the
// bytes on their way in each direction.
struct TcpProxy::Conn {
  int a = -1, b = -1;
  std::string ab, ba;
  bool aEof = false, bEof = false;      // no more bytes will come from that side
  bool abShut = false, baShut = false;  // the end was passed on
  bool failed = false;

  // The connection owns both sockets, so removing it from conns_ is what closes them.
  ~Conn() {
    if (a >= 0) resetClose(a);
    if (b >= 0) resetClose(b);
  }
  // One direction may end while the other still carries data; an orderly finish needs both.
  bool Done() const { return failed || (abShut && baShut); }

  // Moves bytes from `from` into `buf`, and from `buf` to `to`.
  static void pump(int from, short fromEvents, bool& fromEof, std::string& buf, int to,
                   short toEvents, bool& shut, bool& failed) {
    // A hang-up or an error also leads to recv, which tells whether bytes are left, the end was
    // reached or the connection failed.
    if (!fromEof && (fromEvents & (POLLIN | POLLHUP | POLLERR))) {
      char tmp[16384];
      const ssize_t n = recv(from, tmp, sizeof tmp, 0);
      if (n > 0) buf.append(tmp, static_cast<std::size_t>(n));
      if (n == 0) fromEof = true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) failed = true;
    }
    if (!buf.empty() && (toEvents & (POLLOUT | POLLERR | POLLHUP))) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE. What
      // a partial send leaves over stays at the front of the buffer for a later round.
      const ssize_t n = send(to, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n > 0) buf.erase(0, static_cast<std::size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) failed = true;
    }
    // The end is passed on only once the buffer is empty, so it cannot overtake bytes still
    // waiting. Only this direction is closed.
    if (fromEof && buf.empty() && !shut) {
      shutdown(to, SHUT_WR);
      shut = true;
    }
  }
};

Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(std::uint16_t upstream) {
  // Port 0 lets the kernel choose a free port, which getsockname then reports.
  auto fd = listenOn(0);
  if (!fd) return Fail(fd.error());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    close(*fd);
    return Fail(errnoText("eventfd"));
  }
  return std::unique_ptr<TcpProxy>(new TcpProxy(*fd, ntohs(a.sin_port), upstream, wake));
}

TcpProxy::TcpProxy(int listener, std::uint16_t port, std::uint16_t upstream, int wake)
    : port_(port), upstream_(upstream), wake_(wake), listener_(listener) {
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  {
    const std::lock_guard lock(mu_);
    stop_ = true;
  }
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  thread_.join();
  // The loop's own data may be touched here only because the thread has been joined.
  conns_.clear();
  if (listener_ >= 0) close(listener_);
  close(wake_);
}

Result<void> TcpProxy::SetDown(bool down) {
  std::unique_lock lock(mu_);
  wantDown_ = down;
  // The ticket numbers this request. With requests 4 and 5 pending, the loop applies the latest
  // wanted state once and sets done_ to 5, which releases both callers.
  const unsigned ticket = ++requested_;
  const std::uint64_t one = 1;
  (void)write(wake_, &one, sizeof one);
  applied_.wait(lock, [&] { return done_ >= ticket; });
  return lastResult_;
}

Result<void> TcpProxy::apply(bool down) {
  if (down) {
    // With the listener closed, new connects are refused while the proxy is down.
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    conns_.clear();  // every carried connection is reset
    return {};
  }
  // Asking for the present state again is harmless, in either direction.
  if (listener_ >= 0) return {};
  auto fd = listenOn(port_);
  if (!fd) return Fail(fd.error());
  listener_ = *fd;
  return {};
}

void TcpProxy::accept() {
  const int a = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (a < 0) return;
  // Loopback connects complete at once or are refused at once.
  const int b = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in up = loopback(upstream_);
  if (b < 0 || connect(b, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
    if (b >= 0) close(b);
    resetClose(a);
    return;
  }
  // The connect above was made on a blocking socket; from here on the loop must not be held up by
  // it.
  fcntl(b, F_SETFL, fcntl(b, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  // Small pieces are passed on at once instead of waiting to be merged with later ones.
  setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->a = a;
  c->b = b;
  conns_.push_back(std::move(c));
}

void TcpProxy::run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});  // a negative fd is skipped by poll
    for (const auto& c : conns_) {
      // A side is read only while its outgoing buffer is below the cap, which slows a fast sender
      // to the pace of the receiver. Writing is asked for only when bytes wait, or poll would
      // return at once each time.
      const short aw = static_cast<short>((!c->aEof && c->ab.size() < kBufferCap ? POLLIN : 0) |
                                          (!c->ba.empty() ? POLLOUT : 0));
      const short bw = static_cast<short>((!c->bEof && c->ba.size() < kBufferCap ? POLLIN : 0) |
                                          (!c->ab.empty() ? POLLOUT : 0));
      fds.push_back({c->a, aw, 0});
      fds.push_back({c->b, bw, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;

    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      // Slots 0 and 1 are the eventfd and the listener, so connection 3 has slots 8 and 9.
      const short ra = fds[2 + 2 * i].revents;
      const short rb = fds[3 + 2 * i].revents;
      Conn::pump(c.a, ra, c.aEof, c.ab, c.b, rb, c.abShut, c.failed);
      Conn::pump(c.b, rb, c.bEof, c.ba, c.a, ra, c.baShut, c.failed);
      // A side that hung up and has nothing more to say can take nothing
      // more either: what was on its way to it is lost.
      if (((ra & POLLHUP) && c.aEof) || ((rb & POLLHUP) && c.bEof)) c.failed = true;
    }
    // Done after the loop, as removing a connection earlier would shift the later ones away from
    // their poll slots.
    std::erase_if(conns_, [](const auto& c) { return c->Done(); });

    // Also kept until here, because it adds a connection that has no poll slot yet.
    if (fds[1].revents & POLLIN) accept();

    if (fds[0].revents & POLLIN) {
      // Resets the eventfd, which would otherwise keep waking poll. Several wake-ups may be read
      // as one, so the tickets decide whether there is work.
      std::uint64_t n;
      (void)read(wake_, &n, sizeof n);
      std::unique_lock lock(mu_);
      if (stop_) return;
      if (done_ < requested_) {
        const bool down = wantDown_;
        const unsigned ticket = requested_;
        // Released so that callers can post requests meanwhile. If ticket 6 arrives while 5 is
        // applied, done_ becomes 5, and the write for 6 wakes the next round.
        lock.unlock();
        auto r = apply(down);
        lock.lock();
        lastResult_ = r;
        done_ = ticket;
        applied_.notify_all();
      }
    }
  }
}

}  // namespace soak

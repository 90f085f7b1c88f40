#include "testkit/net_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>

namespace testkit {

using driversdk::Fail;
using driversdk::MutexLock;
using driversdk::Result;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes queued per direction before reading from that side pauses.
constexpr std::size_t kBufferCap = 256 * 1024;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<int> ListenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoText("socket"));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    const std::string why = ErrnoText("listen on 127.0.0.1:" + std::to_string(port));
    ::close(fd);
    return Fail(why);
  }
  return fd;
}

// Closes with a reset rather than an orderly end.
void ResetClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Bytes on their way, and when they may go.
struct Segment {
  std::string bytes;
  Clock::time_point due;
  bool firstOfSplit = false;  // its second part waits behind it
};

// One direction of a connection.
struct Pipe {
  std::deque<Segment> queue;
  std::size_t queued = 0;
  std::size_t taken = 0;  // bytes read from the sending side in all
  bool eof = false;       // no more bytes will come from the sending side
  bool shut = false;      // the end was passed on
  bool cut = false;       // the cut point was reached: reset once the queue is out

  bool CanRead() const { return !eof && !cut && queued < kBufferCap; }
  bool HasDue(Clock::time_point now) const { return !queue.empty() && queue.front().due <= now; }
  std::optional<Clock::time_point> NextDue() const {
    if (queue.empty()) return std::nullopt;
    return queue.front().due;
  }
};

}  // namespace

// One relayed connection: a (the client) and b (the backend).
struct NetRelay::Conn {
  int a = -1, b = -1;
  Pipe ab, ba;
  bool failed = false;
  bool graceful = false;  // closed with an orderly end, not a reset

  ~Conn() {
    for (const int fd : {a, b}) {
      if (fd >= 0 && graceful) ::close(fd);
      if (fd >= 0 && !graceful) ResetClose(fd);
    }
  }
  bool Done() const { return failed || (ab.shut && ba.shut); }
};

namespace {

// Queues one chunk that was read under `w`.
void Enqueue(Pipe& p, std::string chunk, const Weather& w, std::mt19937& random,
             Clock::time_point now) {
  if (w.cutAfter) {
    const std::size_t left = *w.cutAfter > p.taken ? *w.cutAfter - p.taken : 0;
    if (chunk.size() >= left) {
      chunk.resize(left);
      p.cut = true;
    }
  }
  p.taken += chunk.size();
  if (chunk.empty()) return;
  Clock::time_point due = now + w.delay;
  if (!p.queue.empty()) due = std::max(due, p.queue.back().due);  // in order
  std::size_t at = 0;
  if (w.splitRandom && chunk.size() > 1) {
    at = std::uniform_int_distribution<std::size_t>(1, chunk.size() - 1)(random);
  } else if (w.splitAt && *w.splitAt > 0 && *w.splitAt < chunk.size()) {
    at = *w.splitAt;
  }
  p.queued += chunk.size();
  if (at == 0) {
    p.queue.push_back({std::move(chunk), due, false});
    return;
  }
  p.queue.push_back({chunk.substr(0, at), due, true});
  p.queue.push_back({chunk.substr(at), due + w.splitPause, false});
}

// Reads from `from` into `p`; false when the connection failed.
bool ReadSide(int from, short revents, Pipe& p, const Weather& w, std::mt19937& random,
              Clock::time_point now) {
  if (!p.CanRead() || (revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
  char tmp[16384];
  const ssize_t n = ::recv(from, tmp, sizeof tmp, 0);
  if (n > 0) Enqueue(p, std::string(tmp, static_cast<std::size_t>(n)), w, random, now);
  if (n == 0) p.eof = true;
  return n >= 0 || errno == EAGAIN || errno == EINTR;
}

// Sends what is due from `p` to `to`; false when the connection failed.
// Counts each first part of a split that went out whole.
bool WriteSide(int to, short revents, Pipe& p, Clock::time_point now, int& splitsOut) {
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    while (p.HasDue(now)) {
      Segment& s = p.queue.front();
      const ssize_t n = ::send(to, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      s.bytes.erase(0, static_cast<std::size_t>(n));
      p.queued -= static_cast<std::size_t>(n);
      if (!s.bytes.empty()) break;
      if (s.firstOfSplit) ++splitsOut;
      p.queue.pop_front();
    }
  }
  if (p.eof && p.queue.empty() && !p.shut) {
    ::shutdown(to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<NetRelay>> NetRelay::Start(std::uint16_t backend, std::uint32_t seed) {
  auto fd = ListenOn(0);
  if (!fd) return Fail(fd.error());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(*fd);
    return Fail(ErrnoText("eventfd"));
  }
  return std::unique_ptr<NetRelay>(new NetRelay(*fd, ntohs(a.sin_port), backend, wake, seed));
}

NetRelay::NetRelay(int listener, std::uint16_t port, std::uint16_t backend, int wake,
                   std::uint32_t seed)
    : port_(port), backend_(backend), wake_(wake), seed_(seed), listener_(listener) {
  thread_ = std::thread([this] { Run(); });
}

NetRelay::~NetRelay() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  conns_.clear();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_);
}

void NetRelay::Wake() const {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void NetRelay::SetWeather(const Weather& toBackend, const Weather& toClient) {
  MutexLock lock(mu_);
  toBackend_ = toBackend;
  toClient_ = toClient;
}

Result<void> NetRelay::SetDown(bool down) {
  MutexLock lock(mu_);
  wantDown_ = down;
  const unsigned ticket = ++requested_;
  Wake();
  while (done_ < ticket) mu_.Wait(changed_);
  return lastResult_;
}

int NetRelay::Splits() const {
  MutexLock lock(mu_);
  return splits_;
}

bool NetRelay::WaitForSplits(int count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  MutexLock lock(mu_);
  while (splits_ < count) {
    if (!mu_.WaitUntil(changed_, deadline) && splits_ < count) return false;
  }
  return true;
}

int NetRelay::Connections() const {
  MutexLock lock(mu_);
  return connections_;
}

int NetRelay::Cuts() const {
  MutexLock lock(mu_);
  return cuts_;
}

Result<void> NetRelay::Apply(bool down) {
  if (down) {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    conns_.clear();  // every carried connection is reset
    return {};
  }
  if (listener_ >= 0) return {};
  auto fd = ListenOn(port_);
  if (!fd) return Fail(fd.error());
  listener_ = *fd;
  return {};
}

void NetRelay::Accept() {
  const int a = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (a < 0) return;
  // Loopback connects complete at once or are refused at once.
  const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in up = Loopback(backend_);
  if (b < 0 || ::connect(b, reinterpret_cast<sockaddr*>(&up), sizeof up) != 0) {
    if (b >= 0) ::close(b);
    ResetClose(a);
    return;
  }
  ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
  const int one = 1;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->a = a;
  c->b = b;
  conns_.push_back(std::move(c));
  MutexLock lock(mu_);
  ++connections_;
}

void NetRelay::Run() {
  std::mt19937 random(seed_);
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = Clock::now();
    fds.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});  // a negative fd is skipped by poll
    std::optional<Clock::time_point> wakeAt;
    auto earliest = [&wakeAt](std::optional<Clock::time_point> t) {
      if (t && (!wakeAt || *t < *wakeAt)) wakeAt = t;
    };
    for (const auto& c : conns_) {
      const short aw =
          static_cast<short>((c->ab.CanRead() ? POLLIN : 0) | (c->ba.HasDue(now) ? POLLOUT : 0));
      const short bw =
          static_cast<short>((c->ba.CanRead() ? POLLIN : 0) | (c->ab.HasDue(now) ? POLLOUT : 0));
      fds.push_back({c->a, aw, 0});
      fds.push_back({c->b, bw, 0});
      earliest(c->ab.NextDue());
      earliest(c->ba.NextDue());
    }
    int timeoutMs = -1;
    if (wakeAt) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeAt - now).count();
      timeoutMs = static_cast<int>(std::max<long long>(0, left));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return;

    Weather toBackend, toClient;
    {
      MutexLock lock(mu_);
      toBackend = toBackend_;
      toClient = toClient_;
    }
    const auto at = Clock::now();
    int splitsOut = 0, cuts = 0;
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      Conn& c = *conns_[i];
      const short ra = fds[2 + 2 * i].revents;
      const short rb = fds[3 + 2 * i].revents;
      bool ok = ReadSide(c.a, ra, c.ab, toBackend, random, at) &&
                ReadSide(c.b, rb, c.ba, toClient, random, at);
      // Writes are tried whenever something is due: a due time may have come
      // while poll waited for something else.
      ok = ok && WriteSide(c.b, POLLOUT, c.ab, at, splitsOut) &&
           WriteSide(c.a, POLLOUT, c.ba, at, splitsOut);
      // A side that hung up and has nothing more to say can take nothing
      // more either: what was on its way to it is lost.
      if (((ra & POLLHUP) && c.ab.eof) || ((rb & POLLHUP) && c.ba.eof)) ok = false;
      if ((c.ab.cut && c.ab.queue.empty()) || (c.ba.cut && c.ba.queue.empty())) {
        ok = false;
        c.graceful = true;  // what was sent before the cut arrives, then the end
        ++cuts;
      }
      if (!ok) c.failed = true;
    }
    std::erase_if(conns_, [](const auto& c) { return c->Done(); });
    if (splitsOut > 0 || cuts > 0) {
      MutexLock lock(mu_);
      splits_ += splitsOut;
      cuts_ += cuts;
      changed_.notify_all();
    }

    if (fds[1].revents & POLLIN) Accept();

    if (fds[0].revents & POLLIN) {
      std::uint64_t n;
      (void)!::read(wake_, &n, sizeof n);
      bool down = false;
      unsigned ticket = 0;
      {
        MutexLock lock(mu_);
        if (stop_) return;
        if (done_ >= requested_) continue;
        down = wantDown_;
        ticket = requested_;
      }
      auto r = Apply(down);
      MutexLock lock(mu_);
      lastResult_ = r;
      done_ = ticket;
      changed_.notify_all();
    }
  }
}

}  // namespace testkit

#include "name_lookup.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "driversdk/posix.hpp"
#include "driversdk/thread_annotations.hpp"

namespace driversdk::http_detail {
namespace {

using Answer = std::expected<AddrList, std::string>;
using Key = std::pair<std::string, std::uint16_t>;

std::unexpected<IoError> Failed(std::string text) {
  return std::unexpected(IoError{IoError::Kind::Failed, std::move(text), false});
}

// One running lookup. Its eventfd becomes readable, for every waiter at
// once, when the answer is in (nobody reads it back).
struct Lookup {
  explicit Lookup(int fd) : doneFd(fd) {}
  ~Lookup() { ::close(doneFd); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const int doneFd;
  Mutex mu;
  std::optional<Answer> answer DRIVERSDK_GUARDED_BY(mu);
};

}  // namespace

struct NameLookups::State {
  explicit State(Resolver r) : resolver(std::move(r)) {}

  const Resolver resolver;
  mutable Mutex mu;
  mutable std::condition_variable idle;
  // One entry per lookup thread, removed by the thread as it ends.
  std::map<Key, std::shared_ptr<Lookup>> running DRIVERSDK_GUARDED_BY(mu);
};

namespace {

// The body of a lookup thread: it owns a share of the state, so it may
// outlive the NameLookups that started it.
void RunLookup(const std::shared_ptr<NameLookups::State>& state,
               const std::shared_ptr<Lookup>& lookup, const Key& key) {
  ::pthread_setname_np(::pthread_self(), "name lookup");
  Answer answer = state->resolver(key.first, std::to_string(key.second));
  {
    MutexLock lock(lookup->mu);
    lookup->answer = std::move(answer);
  }
  const std::uint64_t one = 1;
  (void)!::write(lookup->doneFd, &one, sizeof one);
  {
    MutexLock lock(state->mu);
    state->running.erase(key);
  }
  state->idle.notify_all();
}

}  // namespace

std::expected<AddrList, std::string> GetAddrInfo(const std::string& host,
                                                 const std::string& service, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  return AddrList(found, ::freeaddrinfo);
}

std::expected<AddrList, std::string> SystemResolve(const std::string& host,
                                                   const std::string& service) {
  return GetAddrInfo(host, service, AI_NUMERICSERV | AI_ADDRCONFIG);
}

NameLookups::NameLookups(Resolver resolver)
    : state_(std::make_shared<State>(std::move(resolver))) {}

NameLookups& NameLookups::System() {
  // Never destroyed, so that a connect still under way while the process
  // exits finds it whole.
  static auto* const lookups = new NameLookups(SystemResolve);
  return *lookups;
}

IoResult<AddrList> NameLookups::Resolve(const std::string& host, std::uint16_t port,
                                        const Deadline& deadline, const Waker& waker) {
  Key key(host, port);
  std::shared_ptr<Lookup> lookup;
  {
    MutexLock lock(state_->mu);
    if (auto it = state_->running.find(key); it != state_->running.end()) {
      lookup = it->second;
    } else {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return Failed("dial tcp: eventfd: " + ErrnoText(errno));
      lookup = std::make_shared<Lookup>(fd);
      // Entered while the lock is held, so the thread cannot remove the
      // entry before it is there.
      try {
        std::thread(RunLookup, state_, lookup, key).detach();
      } catch (const std::system_error& e) {
        return Failed("dial tcp: lookup " + host + ": " + e.what());
      }
      state_->running.emplace(std::move(key), lookup);
    }
  }
  if (auto ready = WaitFor(lookup->doneFd, POLLIN, deadline, waker); !ready) {
    return std::unexpected(ready.error());
  }
  MutexLock lock(lookup->mu);
  // The answer is in before the eventfd is written.
  const Answer& answer = *lookup->answer;
  if (!answer) return Failed("dial tcp: lookup " + host + ": " + answer.error());
  return *answer;
}

std::size_t NameLookups::Running() const {
  MutexLock lock(state_->mu);
  return state_->running.size();
}

bool NameLookups::WaitIdle(std::chrono::steady_clock::duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->mu);
  while (!state_->running.empty()) {
    if (!state_->mu.WaitUntil(state_->idle, deadline)) return state_->running.empty();
  }
  return true;
}

}  // namespace driversdk::http_detail

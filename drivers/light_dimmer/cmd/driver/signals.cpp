#include "signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "driversdk/posix.hpp"

namespace cmd {
namespace {

// The one slot of the queue: 0 when empty, else the pending signal. Only the
// handler fills it and only the taker empties it; each fill is followed by
// exactly one byte on the pipe, which is what a waiting taker sleeps on.
std::atomic<int> pendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

// The self-pipe, made once and never closed: a handler may run at any moment
// until the process ends.
int wakeRead = -1;
std::atomic<int> wakeWrite{-1};
std::once_flag pipeOnce;
int pipeErrno = 0;

void OnSignal(int signo) {
  const int savedErrno = errno;
  int empty = 0;
  if (pendingSignal.compare_exchange_strong(empty, signo)) {
    const char wake = 1;
    // The pipe never holds more than one byte, so this cannot block.
    [[maybe_unused]] ssize_t n = ::write(wakeWrite.load(), &wake, 1);
  }
  errno = savedErrno;
}

// Reads the wake byte that belongs to a slot fill, retrying interruptions.
// The wait happens in poll(2), not read(2): a runtime that defers signal
// handlers until the thread enters a call it knows to block (ThreadSanitizer
// treats poll so, not read) would otherwise never run the handler that writes
// the byte a read is waiting for.
void ConsumeWake() {
  pollfd readable{.fd = wakeRead, .events = POLLIN, .revents = 0};
  while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
  }
  char wake;
  while (::read(wakeRead, &wake, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

void ReserveSignalThread(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  try {
    // Started before the mask changes, so it keeps the signals open.
    std::promise<void> ready;
    std::future<void> isReady = ready.get_future();
    std::thread([ready = std::move(ready)]() mutable {
      // One call that returns at once before the thread counts as ready:
      // ThreadSanitizer's runtime (g++ 12) sets up a thread's signal state
      // lazily on its first blocking call, and a handler that lands while
      // that set-up is under way is lost. Past this call the state exists.
      ::poll(nullptr, 0, 0);
      ready.set_value();
      for (;;) ::poll(nullptr, 0, -1);
    }).detach();
    isReady.wait();
  } catch (const std::system_error&) {
    return;
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

driversdk::Result<void> NotifySignals(std::initializer_list<int> signals) {
  std::call_once(pipeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      pipeErrno = errno;
      return;
    }
    wakeRead = fds[0];
    wakeWrite.store(fds[1]);
  });
  if (pipeErrno != 0) return driversdk::Fail("signal pipe: " + driversdk::ErrnoText(pipeErrno));

  for (int signo : signals) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    // Restarting keeps the write(2) of a log line whole when a signal lands
    // in the middle of it.
    action.sa_flags = SA_RESTART;
    if (::sigaction(signo, &action, nullptr) != 0) {
      return driversdk::Fail("sigaction " + std::to_string(signo) + ": " +
                             driversdk::ErrnoText(errno));
    }
  }
  return {};
}

int WaitSignal() {
  ConsumeWake();
  // The byte is written only after the slot was filled, so the slot holds a
  // signal now; one that arrived since was dropped against the full slot.
  return pendingSignal.exchange(0);
}

std::optional<int> TryTakeSignal() {
  const int signo = pendingSignal.exchange(0);
  if (signo == 0) return std::nullopt;
  // The handler may still be about to write the byte; it follows at once.
  ConsumeWake();
  return signo;
}

}  // namespace cmd

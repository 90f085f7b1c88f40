#include "http_finisher.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace driversdk::http_detail {

struct Finisher::Item {
  std::weak_ptr<Owner> owner;
  std::string key;
  PendingConnection conn;
  Clock::time_point until;
  PendingConnection::State state = PendingConnection::State::UnderWay;

  bool Is(const Owner& o, const std::string& k) const {
    return key == k && owner.lock().get() == &o;
  }
};

Finisher::Owner::~Owner() { Finisher::Process().wake_.Wake(); }

Finisher::Finisher() = default;
Finisher::~Finisher() = default;

Finisher& Finisher::Process() {
  // Never destroyed: its thread runs until the process ends.
  static auto* const finisher = new Finisher();
  return *finisher;
}

bool Finisher::Adopt(const std::shared_ptr<Owner>& owner, const std::string& key,
                     PendingConnection conn) {
  {
    MutexLock lock(mu_);
    if (exiting_ || items_.size() >= kMostHeld) return false;
    for (const auto& item : items_) {
      if (item->Is(*owner, key)) return false;
    }
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    if (conn.Tls() && !exitHandled_) {
      // Exit handlers run in the reverse order of their registration:
      // OpenSSL's (registered as it sets itself up, which is done here if
      // it was not yet) after this one.
      OPENSSL_init_ssl(0, nullptr);
      exitHandled_ = std::atexit([] { Finisher::Process().StopForExit(); }) == 0;
      if (!exitHandled_) return false;
    }
    items_.push_back(std::make_unique<Item>(Item{
        owner, key, std::move(conn), Clock::now() + kHeldFor, PendingConnection::State::UnderWay}));
  }
  wake_.Wake();
  return true;
}

Finisher::Taken Finisher::Take(const Owner& owner, const std::string& key) {
  Taken taken;
  {
    MutexLock lock(mu_);
    auto it = items_.begin();
    while (it != items_.end() && !(*it)->Is(owner, key)) ++it;
    if (it == items_.end() || exiting_) return taken;
    Item& item = **it;
    // Stepped here too, so that what arrived since the thread last looked
    // counts, as late as can be before the connection is used.
    const bool inTime = Clock::now() < item.until;
    if (inTime) item.state = item.conn.Step();
    if (inTime && item.state == PendingConnection::State::UnderWay) {
      taken.underWay = true;
      return taken;
    }
    if (inTime && item.state == PendingConnection::State::Ready) {
      taken.transport = std::move(item.conn).Take();
    }
    items_.erase(it);
  }
  wake_.Wake();
  return taken;
}

void Finisher::Drop(const Owner& owner, const std::string& key) {
  {
    MutexLock lock(mu_);
    std::erase_if(items_, [&](const auto& item) { return item->Is(owner, key); });
  }
  wake_.Wake();
}

std::size_t Finisher::Held() const {
  MutexLock lock(mu_);
  return items_.size();
}

void Finisher::StopForExit() {
  MutexLock lock(mu_);
  exiting_ = true;
}

void Finisher::StepAllLocked(Clock::time_point now) {
  if (exiting_) return;
  for (auto it = items_.begin(); it != items_.end();) {
    Item& item = **it;
    const std::shared_ptr<Owner> owner = item.owner.lock();
    const PendingConnection::State before = item.state;
    bool close = !owner || now >= item.until;
    if (!close) {
      item.state = item.conn.Step();
      close = item.state == PendingConnection::State::Failed;
    }
    if (close) {
      it = items_.erase(it);
      if (owner) owner->signal_.Wake();
      continue;
    }
    if (item.state == PendingConnection::State::Ready && before != item.state) {
      owner->signal_.Wake();
    }
    ++it;
  }
}

void Finisher::Run() {
  ::pthread_setname_np(::pthread_self(), "http finisher");
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({wake_.Fd(), POLLIN, 0});
    std::optional<Clock::time_point> due;
    {
      MutexLock lock(mu_);
      // Exiting, nothing but the wake is waited for, for good.
      const std::size_t watched = exiting_ ? 0 : items_.size();
      for (std::size_t i = 0; i < watched; ++i) {
        items_[i]->conn.Want(fds, due);
        if (!due || items_[i]->until < *due) due = items_[i]->until;
      }
    }
    int timeoutMs = -1;
    if (due) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeoutMs = ms < 0 ? 0 : (ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      // Nothing to wait on can fail but for a lack of memory: try again
      // shortly rather than spin.
      ::poll(nullptr, 0, 10);
    }
    wake_.Drain();
    MutexLock lock(mu_);
    StepAllLocked(Clock::now());
  }
}

}  // namespace driversdk::http_detail

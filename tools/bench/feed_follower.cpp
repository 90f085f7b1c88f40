#include "feed_follower.hpp"

#include "curl_session.hpp"
#include "driversdk/json.hpp"
#include "driversdk/text.hpp"

namespace bench {

namespace json = driversdk::json;

namespace {

const json::Node* member(const json::Node& object, std::string_view name) {
  for (const auto& [key, node] : object.members) {
    if (key == name) return &node;
  }
  return nullptr;
}

Arrival decodeEntry(const json::Node& e, SteadyTime seen) {
  Arrival a{.seen = seen};
  if (const json::Node* seq = member(e, "seq")) a.seq = json::ToInt64(*seq).value_or(0);
  if (const json::Node* d = member(e, "device")) a.device = d->text;
  if (const json::Node* v = member(e, "value_num")) a.value = json::ToDouble(*v).value_or(-1);
  if (const json::Node* r = member(e, "received_unix_ms")) {
    a.receivedUnixMs = json::ToInt64(*r).value_or(0);
  }
  return a;
}

std::string feedURL(const std::string& httpBase, const std::string& device) {
  return httpBase +
         "/dev/feed?kind=telemetry&metric=brightness&device=" + driversdk::QueryEscape(device);
}

}  // namespace

driversdk::Result<JournalPage> ReadJournal(const std::string& httpBase, const std::string& device,
                                           std::int64_t afterSeq, bool newestOnly) {
  CurlSession session;
  const std::string page = newestOnly ? "&tail=1&limit=1" : "&limit=1000";
  auto reply = session.Request(
      "GET", feedURL(httpBase, device) + page + "&wait_ms=0&after=" + std::to_string(afterSeq));
  if (!reply) return driversdk::Fail(reply.error());
  if (reply->status != 200) return driversdk::Fail("feed: status " + std::to_string(reply->status));
  auto root = json::Parse(reply->body);
  if (!root) return driversdk::Fail(root.error());
  JournalPage out;
  out.lastSeq = afterSeq;
  if (const json::Node* next = member(*root, "next_after")) {
    out.lastSeq = json::ToInt64(*next).value_or(afterSeq);
  }
  if (const json::Node* entries = member(*root, "entries")) {
    for (const json::Node& e : entries->items) out.entries.push_back(decodeEntry(e, {}));
  }
  return out;
}

FeedFollower::FeedFollower(std::string httpBase, std::string device)
    : url_(feedURL(httpBase, device)) {
  if (auto newest = ReadJournal(httpBase, device, 0, /*newestOnly=*/true)) {
    startAfter_ = newest->lastSeq;
  }
  thread_ = std::jthread([this] { run(); });
}

FeedFollower::~FeedFollower() {
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The thread ends after its current poll, which the core holds for at most
  // a second.
}

void FeedFollower::run() {
  CurlSession session;
  std::int64_t after = startAfter_;
  for (;;) {
    {
      const std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto reply =
        session.Request("GET", url_ + "&limit=1000&wait_ms=1000&after=" + std::to_string(after));
    const SteadyTime seen = std::chrono::steady_clock::now();
    if (!reply || reply->status != 200) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto root = json::Parse(reply->body);
    if (!root) continue;
    if (const json::Node* next = member(*root, "next_after")) {
      if (auto n = json::ToInt64(*next)) after = *n;
    }
    const json::Node* entries = member(*root, "entries");
    if (entries == nullptr || entries->items.empty()) continue;
    std::vector<Arrival> batch;
    for (const json::Node& e : entries->items) {
      batch.push_back(decodeEntry(e, seen));
    }
    {
      const std::lock_guard lock(mu_);
      arrivals_.insert(arrivals_.end(), batch.begin(), batch.end());
    }
    changed_.notify_all();
  }
}

std::size_t FeedFollower::Count() {
  const std::lock_guard lock(mu_);
  return arrivals_.size();
}

std::vector<Arrival> FeedFollower::Since(std::size_t from) {
  const std::lock_guard lock(mu_);
  if (from >= arrivals_.size()) return {};
  return {arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end()};
}

Arrival FeedFollower::At(std::size_t index) {
  const std::lock_guard lock(mu_);
  return arrivals_.at(index);
}

std::optional<std::pair<std::size_t, Arrival>> FeedFollower::WaitFor(
    std::size_t from, double value, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::pair<std::size_t, Arrival>> found;
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < arrivals_.size(); ++i) {
      if (arrivals_[i].value == value) {
        found = std::make_pair(i, arrivals_[i]);
        return true;
      }
    }
    return false;
  });
  return found;
}

bool FeedFollower::WaitCount(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
}

}  // namespace bench

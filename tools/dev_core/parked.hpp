// Long reads that found nothing and wait for new data: the parked polls of
// the bus and the parked reads of the journal. The owner guards its store
// and this list with one mutex: every method is called with it held, and
// the answers they take out are handed to Answer once it has been let go,
// so that no callback runs under the owner's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <utility>
#include <vector>

namespace devcore {

template <class Query, class Result>
class ParkedReads {
 public:
  // Identifies a parked read; 0 for none.
  using Id = std::uint64_t;
  using Done = std::function<void(Result)>;
  // Reads taken out of the list, each with what it is answered with.
  using Answers = std::vector<std::pair<Done, Result>>;

  Id Park(Query query, Done done) {
    const Id id = next_++;
    reads_.push_back(Read{id, std::move(query), std::move(done)});
    return id;
  }

  // Takes out the reads for which `completes(query)` holds, each answered
  // with `collect(query)`.
  template <class Completes, class Collect>
  Answers TakeCompleted(const Completes& completes, const Collect& collect) {
    Answers out;
    for (auto it = reads_.begin(); it != reads_.end();) {
      if (completes(it->query)) {
        out.emplace_back(std::move(it->done), collect(it->query));
        it = reads_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Takes out the read `id`, answered with `collect(query)`; nothing when it
  // has been answered already.
  template <class Collect>
  Answers Take(Id id, const Collect& collect) {
    Answers out;
    for (auto it = reads_.begin(); it != reads_.end(); ++it) {
      if (it->id != id) continue;
      out.emplace_back(std::move(it->done), collect(it->query));
      reads_.erase(it);
      break;
    }
    return out;
  }

  // Takes out every read.
  template <class Collect>
  Answers TakeAll(const Collect& collect) {
    return TakeCompleted([](const Query&) { return true; }, collect);
  }

  std::size_t Size() const { return reads_.size(); }

  // Runs the answers' callbacks; called without the owner's lock.
  static void Answer(Answers answers) {
    for (auto& [done, result] : answers) done(std::move(result));
  }

 private:
  struct Read {
    Id id;
    Query query;
    Done done;
  };

  std::list<Read> reads_;
  Id next_ = 1;
};

}  // namespace devcore

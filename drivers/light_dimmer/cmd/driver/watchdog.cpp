/*
 * Both beats must exist; one aged exactly its limit, such as 10 s for control, still passes.
 */
#include "watchdog.hpp"

namespace cmd {

bool LoopsAlive(SteadyClock::time_point now, std::optional<SteadyClock::time_point> lastControl,
                std::optional<SteadyClock::time_point> lastMessage) {
  return lastControl && lastMessage && now - *lastControl <= kControlLoopLimit &&
         now - *lastMessage <= kMessageLoopLimit;
}

}  // namespace cmd

// What a thread's waits on a StopSignal watch besides the signal: the
// connections that the thread's HTTP client keeps for reuse
// (http_client.cpp). Both calls act on the calling thread's own connections
// only, and find none on a thread that never made a request.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <span>

namespace driversdk::idle_watch {

// Fills `out` with one POLLIN entry per kept connection (as many as fit) and
// returns how many.
std::size_t Collect(std::span<pollfd> out);

// After a poll over entries that Collect gave: a connection with any event
// (bytes nobody asked for, the server's close or reset) is dropped at once;
// the others were quiet up to `quietAt`, which the next request on this
// thread may take for its own look at them (a look made just now).
void Seen(std::span<const pollfd> entries, std::chrono::steady_clock::time_point quietAt);

}  // namespace driversdk::idle_watch

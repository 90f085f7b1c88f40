// Process-wide delivery of signals to one queue with room for one pending
// signal.
//
// The handlers are installed with sigaction, so a signal reaches the queue
// whichever thread the kernel picks (gRPC and curl start threads of their own
// long before the process waits). The queue holds at most one signal: a
// signal that arrives while one is pending is dropped. Once registered, a
// signal stays routed to the queue for the rest of the process, so a late one
// can never end the process halfway through an orderly stop.
#pragma once

#include <initializer_list>
#include <optional>

#include "driversdk/error.hpp"

namespace cmd {

// Gives `signals` one thread of their own: a thread that only sleeps keeps
// them open while the calling thread, and every thread started from it from
// now on (gRPC's and curl's included), blocks them. Their default action
// still ends the process until NotifySignals routes them to the queue; after
// that their handler always runs on that thread, which is ready for it at any
// moment (a handler never lands in the middle of a library's own call, and
// runtimes that defer handlers until a thread enters a call they know, such
// as ThreadSanitizer, run it at once). Returns once that thread is ready.
// Call it first in main, before any other thread exists. If the thread cannot
// be started nothing changes and the signals reach whichever thread the
// kernel picks.
void ReserveSignalThread(std::initializer_list<int> signals);

// Routes each of `signals` to the queue from now on.
[[nodiscard]] driversdk::Result<void> NotifySignals(std::initializer_list<int> signals);

// The queue has one taker: call the two below from one thread at a time, and
// only after NotifySignals has succeeded.

// Blocks until a signal is pending, takes it and returns its number.
int WaitSignal();

// Takes the pending signal, if there is one, without waiting.
std::optional<int> TryTakeSignal();

}  // namespace cmd

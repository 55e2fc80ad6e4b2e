// platform/'s own: what the stops (Signals twins) and the children (ChildProcess twins) share,
// the table of children a stop is passed on to. The handler of the stops reads it; the main
// thread changes it only with the handler held off, so that a stop never misses a child that
// exists, nor reaches a process that is no longer one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform::stops {

// How many children the table holds at once.
inline constexpr std::size_t kMaxChildren = 4096;

// Where a child learns how its stops come: the name of an event its parent sets once per stop
// (Windows; read once and removed at its start). Only a name of this form is opened, and only
// as an event.
inline constexpr wchar_t kStopEventVariable[] = L"ATUALIZA_WORKER_STOP";
inline constexpr wchar_t kStopEventPrefix[] = L"Local\\atualiza-stop-";

// Whether the table has room for one more child.
bool Room();

// A stop's way to a child: its pid (POSIX), or its stop event's handle (Windows).
using Channel = std::intptr_t;

// Main thread. Runs `start` with the handler held off, unless a stop came first (then false,
// and `start` never runs) or the table is full (then true, and `start` never runs either).
// `start` returns the new child's channel, or 0 when none started; a channel is recorded in
// `slot` before the handler runs again.
bool StartRecorded(const std::function<Channel()>& start, std::size_t& slot);

// Main thread. Runs `reap` with the handler held off, then forgets `slot` (Windows: closes its
// event): once reaped, a pid may be another process's.
void Forget(std::size_t slot, const std::function<void()>& reap);

// POSIX, in a child between fork and exec (async-signal-safe): the dispositions the program was
// started with, and the signal mask from before StartRecorded.
void InChild();
// POSIX: whether `signal` is one of the stops passed on (Windows: STATUS_CONTROL_C_EXIT ends a
// child that a stop passed on ended).
bool PassedOnSignal(int signal);

} // namespace platform::stops

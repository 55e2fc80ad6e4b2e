// What the reads of the two local ports (TtyPort, Win32Port) share: the time limit, and a cancel
// or a close seen before each wait, so that neither sleeps through one. Each twin gives only
// its system's step.
#pragma once

#include "platform/Clock.h"
#include "ports/SerialPort.h"

#include <atomic>
#include <optional>

namespace ports {

// Calls `step(deadline)` until it decides (a status) or the port is cancelled or closed;
// `step` returns nothing to go round again.
template <class Step>
ReadStatus ReadLoop(const std::atomic<bool>& cancelled, const std::atomic<bool>& closed,
                    int timeoutMs, Step step) {
    const auto deadline = platform::Deadline::RealAfterMs(timeoutMs);
    for (;;) {
        if (cancelled.load())
            return ReadStatus::Cancelled;
        if (closed.load())
            return ReadStatus::Closed;
        if (const std::optional<ReadStatus> decided = step(deadline))
            return *decided;
    }
}

} // namespace ports

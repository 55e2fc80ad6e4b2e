// Millisecond tick count and Sleep, behind one seam.
//
// Everything in the program that measures a wait or pauses goes through these functions, so a
// test can install a virtual clock and run the printer's long pauses in no real time.
//
// Process-wide state: the installed source. Every pause of every layer must see the same clock
// for a virtual one to mean anything, so the seam is one pointer, set only in test set-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A source of time. The real one reads CLOCK_MONOTONIC; tests install their own.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Milliseconds since an arbitrary start, unsigned 32-bit, wrapping after 2^32 ms.
    virtual std::uint32_t tickCount() = 0;
    // Lets `ms` milliseconds pass on this clock.
    virtual void sleep(std::uint32_t ms) = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until notified or until `ms`
    // milliseconds have passed on this clock. Spurious returns are allowed: callers re-test.
    virtual void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        std::uint32_t ms) = 0;
};

// The real clock: CLOCK_MONOTONIC milliseconds, truncated to 32 bits.
ClockSource& RealClock();

// Installs `source` for every later call (nullptr restores the real clock). Call it only while
// no other thread uses the clock (test set-up and tear-down).
void SetClockSource(ClockSource* source);
ClockSource& Clock();

// Any thread.
inline std::uint32_t GetTickCount() {
    return Clock().tickCount();
}
inline void Sleep(std::uint32_t ms) {
    Clock().sleep(ms);
}
inline void Sleep(std::chrono::milliseconds ms) {
    Clock().sleep(static_cast<std::uint32_t>(ms.count()));
}

// Milliseconds elapsed since `start`, as an unsigned 32-bit difference (correct across a wrap).
inline std::uint32_t TicksSince(std::uint32_t start) {
    return GetTickCount() - start;
}

} // namespace platform

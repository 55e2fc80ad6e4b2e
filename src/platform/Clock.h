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

// A source of time. The real one reads the monotonic clock; tests install their own.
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

// The real clock: monotonic milliseconds (steady_clock), truncated to 32 bits.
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

// A time limit for a wait, set once and asked each pass how much is left. It passes once at
// least the whole limit has gone by. Two clocks:
//  * After() counts the seam's ticks, so a test's virtual clock runs it: for waits through
//    Clock().waitOn() and Sleep().
//  * RealAfter() reads the monotonic clock itself: for waits the kernel does (poll() on
//    descriptors, a condition variable's wait_until), which no virtual clock can drive.
// Any thread; a deadline is a value, read by the thread that waits.
class Deadline {
public:
    static Deadline After(std::chrono::milliseconds limit);
    static Deadline RealAfter(std::chrono::milliseconds limit);
    // No limit: never passes.
    static Deadline Never();
    // A poll()-style limit in milliseconds: RealAfter, or Never when negative.
    static Deadline RealAfterMs(int timeoutMs);

    bool passed() const { return msLeft() == 0; }
    // Milliseconds until it passes, rounded up, for a poll() or waitOn(): 0 once it has
    // passed, -1 for Never, at most INT_MAX.
    int msLeft() const;
    // The moment it passes on the monotonic clock (RealAfter and Never only), for wait_until.
    std::chrono::steady_clock::time_point when() const { return m_at; }

    // Which of two real deadlines comes first (Never comes last), for std::min.
    bool operator<(const Deadline& other) const { return m_at < other.m_at; }

private:
    enum class Kind { Never, Ticks, Real };
    Kind m_kind = Kind::Never;
    std::uint32_t m_start = 0; // Ticks: the tick count when it was set
    std::uint32_t m_limit = 0; // Ticks: the limit in milliseconds
    std::chrono::steady_clock::time_point m_at = std::chrono::steady_clock::time_point::max();
};

} // namespace platform

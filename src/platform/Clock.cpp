/*
 * Routes tick reads, sleeps and condition waits through one atomic source pointer, which starts at
 * the monotonic clock and can be swapped. A tick deadline keeps its start and limit and asks the
 * current source at each check, so the source must stay the same over its life. A real deadline
 * keeps a steady_clock moment and ignores the swap.
 */
#include "platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

namespace platform {
namespace {

class MonotonicClock final : public ClockSource {
public:
    // steady_clock is CLOCK_MONOTONIC here and QueryPerformanceCounter on Windows.
    std::uint32_t tickCount() override {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        // Keeps the low 32 bits: 2^32 + 5 ms reads as 5, which TicksSince's unsigned subtraction
        // allows for.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
    }
    void sleep(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::uint32_t ms) override {
        cv.wait_for(lock, std::chrono::milliseconds(ms));
    }
};

MonotonicClock g_real;
std::atomic<ClockSource*> g_current{&g_real};

} // namespace

ClockSource& RealClock() {
    return g_real;
}

void SetClockSource(ClockSource* source) {
    // Pairs with the acquire in Clock(): a thread that sees the new pointer also sees the source
    // fully built.
    g_current.store(source ? source : &g_real, std::memory_order_release);
}

ClockSource& Clock() {
    return *g_current.load(std::memory_order_acquire);
}

Deadline Deadline::After(std::chrono::milliseconds limit) {
    Deadline d;
    d.m_kind = Kind::Ticks;
    d.m_start = GetTickCount();
    // A negative limit counts as 0; cast unclamped, -1 would become 4294967295 ms.
    d.m_limit =
        static_cast<std::uint32_t>(std::max<std::chrono::milliseconds::rep>(0, limit.count()));
    return d;
}

Deadline Deadline::RealAfter(std::chrono::milliseconds limit) {
    Deadline d;
    d.m_kind = Kind::Real;
    d.m_at = std::chrono::steady_clock::now() + limit;
    return d;
}

Deadline Deadline::Never() {
    return {};
}

Deadline Deadline::RealAfterMs(int timeoutMs) {
    return timeoutMs < 0 ? Never() : RealAfter(std::chrono::milliseconds(timeoutMs));
}

int Deadline::msLeft() const {
    constexpr long long kMost = std::numeric_limits<int>::max();
    switch (m_kind) {
    case Kind::Never:
        return -1;
    case Kind::Ticks: {
        // Whole ticks: `limit` of them may be a little less than `limit` ms, so it passes only
        // once more than `limit` have gone by.
        const std::uint32_t elapsed = TicksSince(m_start);
        if (elapsed > m_limit)
            return 0;
        // With a limit of 100, 100 elapsed ticks still give 1 and 101 give 0, so 0 keeps meaning
        // passed.
        return static_cast<int>(std::min<long long>(kMost, m_limit - elapsed + 1LL));
    }
    case Kind::Real: {
        // Rounded up, so 0.2 ms left gives 1 and a poll() does not spin on 0 before the moment
        // comes.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_at - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<long long>(left.count(), 0, kMost));
    }
    }
    return 0;
}

} // namespace platform

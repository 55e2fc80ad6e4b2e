#include "platform/Clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {
namespace {

class MonotonicClock final : public ClockSource {
public:
    std::uint32_t tickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                        static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
        return static_cast<std::uint32_t>(ms);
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
    g_current.store(source ? source : &g_real, std::memory_order_release);
}

ClockSource& Clock() {
    return *g_current.load(std::memory_order_acquire);
}

} // namespace platform

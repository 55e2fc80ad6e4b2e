#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace {

TEST(ClockTest, RealTickCountAdvancesWithSleep) {
    const std::uint32_t start = platform::GetTickCount();
    platform::Sleep(30);
    const std::uint32_t elapsed = platform::TicksSince(start);
    EXPECT_GE(elapsed, 30u);
    EXPECT_LT(elapsed, 5000u);
}

// A clock that only moves when slept on.
class ManualClock final : public platform::ClockSource {
public:
    std::uint32_t now = 0xFFFFFFF0u;
    std::uint32_t tickCount() override { return now; }
    void sleep(std::uint32_t ms) override { now += ms; }
    void waitOn(std::condition_variable&, std::unique_lock<std::mutex>&,
                std::uint32_t ms) override {
        now += ms;
    }
};

TEST(ClockTest, SeamReplacesTheClockAndDifferencesSurviveTheWrap) {
    ManualClock manual;
    platform::SetClockSource(&manual);
    const std::uint32_t start = platform::GetTickCount();
    platform::Sleep(100); // crosses 2^32
    EXPECT_LT(platform::GetTickCount(), start);
    EXPECT_EQ(platform::TicksSince(start), 100u);
    platform::SetClockSource(nullptr);
    EXPECT_EQ(&platform::Clock(), &platform::RealClock());
}

// A seam deadline runs on the installed clock, wrap included, and passes only once more than
// its limit has gone by in whole ticks; a real one ignores the seam.
TEST(ClockTest, DeadlinesCountOnTheirOwnClock) {
    using namespace std::chrono_literals;
    ManualClock manual;
    platform::SetClockSource(&manual);
    const auto seam = platform::Deadline::After(100ms);
    const auto real = platform::Deadline::RealAfter(1h);
    EXPECT_EQ(seam.msLeft(), 101);
    platform::Sleep(100); // crosses 2^32
    EXPECT_FALSE(seam.passed());
    EXPECT_EQ(seam.msLeft(), 1);
    platform::Sleep(1);
    EXPECT_TRUE(seam.passed());
    EXPECT_EQ(seam.msLeft(), 0);
    platform::Sleep(2 * 3600 * 1000);
    EXPECT_FALSE(real.passed());
    EXPECT_GT(real.msLeft(), 3500 * 1000);
    EXPECT_LE(real.msLeft(), 3600 * 1000);
    platform::SetClockSource(nullptr);

    EXPECT_TRUE(platform::Deadline::RealAfter(0ms).passed());
    EXPECT_TRUE(platform::Deadline::RealAfterMs(0).passed());
    for (const auto& never : {platform::Deadline::Never(), platform::Deadline::RealAfterMs(-1)}) {
        EXPECT_FALSE(never.passed());
        EXPECT_EQ(never.msLeft(), -1);
    }
    // The earlier of two real limits wins; no limit loses to any.
    const auto soon = platform::Deadline::RealAfter(50ms);
    EXPECT_LE(std::min(real, soon).msLeft(), 50);
    EXPECT_LE(std::min(platform::Deadline::Never(), soon).msLeft(), 50);
    EXPECT_GE(std::min(platform::Deadline::Never(), soon).msLeft(), 0);
}

} // namespace

#include "platform/Clock.h"

#include <gtest/gtest.h>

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

} // namespace

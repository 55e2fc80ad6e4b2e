// The thread that owns the window's line: jobs run one at a time in the order posted, Drain
// waits for every job posted before it, and the jobs still queued run before the keeper ends
// (the close's stop and port close must never be dropped). No Qt: runs under TSan too.
#include "window/LineKeeper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(LineKeeperTest, JobsRunInOrderOneAtATimeAndDrainWaitsForThem) {
    std::mutex mutex;
    std::vector<int> ran;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const std::thread::id poster = std::this_thread::get_id();
    std::atomic<bool> onPoster{false};
    LineKeeper keeper;
    for (int i = 0; i < 20; ++i)
        keeper.Post([&, i] {
            const int now = ++running;
            most = std::max(most.load(), now);
            onPoster = onPoster || std::this_thread::get_id() == poster;
            std::this_thread::sleep_for(1ms); // a job that waits on a port
            {
                std::lock_guard lock(mutex);
                ran.push_back(i);
            }
            --running;
        });
    keeper.Drain();
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 20u) << "Drain returned before the jobs posted before it ran";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ran[i], i);
    EXPECT_EQ(most.load(), 1) << "two jobs ran at once";
    EXPECT_FALSE(onPoster.load()) << "a job ran on the thread that posted it";
}

TEST(LineKeeperTest, JobsStillQueuedRunBeforeTheKeeperEndsAndAThrowingJobEndsNothing) {
    std::atomic<int> ran{0};
    {
        LineKeeper keeper;
        keeper.Post([] { std::this_thread::sleep_for(20ms); });
        keeper.Post([] { throw std::runtime_error("a port that broke"); });
        for (int i = 0; i < 5; ++i)
            keeper.Post([&] { ++ran; });
    } // the destructor waits for them
    EXPECT_EQ(ran.load(), 5);
}

TEST(LineKeeperTest, DrainFromAnotherThreadWhileJobsArePosted) {
    LineKeeper keeper;
    std::atomic<int> ran{0};
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            keeper.Post([&] { ++ran; });
            if (i % 10 == 0)
                keeper.Drain();
        }
    });
    other.join();
    keeper.Drain();
    EXPECT_EQ(ran.load(), 50);
}

} // namespace

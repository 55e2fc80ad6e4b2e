#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs `body` as the thread's Execute.
class LambdaThread final : public platform::TThread {
public:
    explicit LambdaThread(std::function<void(LambdaThread&)> body) : m_body(std::move(body)) {}
    ~LambdaThread() override {
        Terminate();
        WaitFor();
    }
    void Sync(const std::function<void()>& fn) { Synchronize(fn); }

protected:
    void Execute() override { m_body(*this); }

private:
    std::function<void(LambdaThread&)> m_body;
};

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetMainThread(); }
};

TEST_F(ThreadTest, WaitForOnGuiThreadServesSynchronizeInsteadOfDeadlocking) {
    // The worker asks the GUI thread for work while the GUI thread is already waiting for the
    // worker to end: WaitFor must run the request or both threads wait for ever.
    std::thread::id ranOn;
    int requests = 0;
    LambdaThread worker([&](LambdaThread& self) {
        while (!self.Terminated())
            std::this_thread::sleep_for(1ms);
        for (int i = 0; i < 3; ++i)
            self.Sync([&] {
                ranOn = std::this_thread::get_id();
                ++requests;
            });
    });
    ASSERT_TRUE(worker.Resume());
    worker.Terminate();
    worker.WaitFor();
    EXPECT_TRUE(worker.Finished());
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST_F(ThreadTest, SynchronizeBlocksUntilTheGuiThreadHasRunTheRequest) {
    std::atomic<bool> returned{false};
    int value = 0;
    LambdaThread worker([&](LambdaThread& self) {
        self.Sync([&] { value = 42; });
        returned = true;
    });
    ASSERT_TRUE(worker.Resume());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned.load()) << "Synchronize returned before the GUI thread served it";
    // The GUI event loop would call this when woken; here the test is the event loop.
    while (!platform::CheckSynchronize())
        std::this_thread::sleep_for(1ms);
    worker.WaitFor();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(value, 42);
}

TEST_F(ThreadTest, SynchronizeRethrowsInTheCallingThread) {
    bool caught = false;
    LambdaThread worker([&](LambdaThread& self) {
        try {
            self.Sync([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    ASSERT_TRUE(worker.Resume());
    worker.WaitFor();
    EXPECT_TRUE(caught);
}

TEST_F(ThreadTest, WakeHookFiresForEachRequest) {
    std::atomic<int> wakes{0};
    platform::SetSyncWakeup([&] { ++wakes; });
    LambdaThread worker([&](LambdaThread& self) { self.Sync([] {}); });
    ASSERT_TRUE(worker.Resume());
    worker.WaitFor();
    platform::SetSyncWakeup({});
    EXPECT_EQ(wakes.load(), 1);
}

TEST_F(ThreadTest, WaitForFromAnotherThreadAndNeverStarted) {
    LambdaThread never([](LambdaThread&) {});
    never.WaitFor(); // not resumed: returns at once
    EXPECT_TRUE(never.Finished());

    LambdaThread worker([](LambdaThread& self) {
        while (!self.Terminated())
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(worker.Resume());
    std::thread other([&] {
        worker.Terminate();
        worker.WaitFor();
    });
    other.join();
    EXPECT_TRUE(worker.Finished());
}

TEST_F(ThreadTest, DestroyingARunningThreadObjectStopsItFirst) {
    std::atomic<bool> sawTerminate{false};
    {
        LambdaThread worker([&](LambdaThread& self) {
            while (!self.Terminated())
                std::this_thread::sleep_for(1ms);
            sawTerminate = true;
        });
        ASSERT_TRUE(worker.Resume());
    }
    EXPECT_TRUE(sawTerminate.load());
}

TEST_F(ThreadTest, FreeOnTerminateDeletesItself) {
    struct SelfFreeing final : platform::TThread {
        std::atomic<bool>* deleted;
        explicit SelfFreeing(std::atomic<bool>* flag) : deleted(flag) {}
        ~SelfFreeing() override { deleted->store(true); }
        void Execute() override {}
    };
    std::atomic<bool> deleted{false};
    auto* worker = new SelfFreeing(&deleted);
    worker->FreeOnTerminate = true;
    ASSERT_TRUE(worker->Resume());
    for (int i = 0; i < 5000 && !deleted; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(deleted.load());
}

} // namespace

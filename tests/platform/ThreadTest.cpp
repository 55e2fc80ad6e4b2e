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

protected:
    void Execute() override { m_body(*this); }

private:
    std::function<void(LambdaThread&)> m_body;
};

class ThreadTest : public ::testing::Test {};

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

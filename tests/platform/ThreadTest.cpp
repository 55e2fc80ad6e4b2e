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

// What a BareThread's body did, kept outside the thread object.
struct BodyFlags {
    std::atomic<bool> entered{false};
    std::atomic<bool> sawTerminate{false};
    std::atomic<bool> returned{false};
};

// A thread that declares no destructor, so only TThread's runs. Its body reads nothing of the
// derived object once it has copied out what it needs, and lingers after it saw the request to
// stop.
class BareThread final : public platform::TThread {
public:
    explicit BareThread(BodyFlags* flags) : m_flags(flags) {}

protected:
    void Execute() override {
        constexpr auto kLinger = 50ms;  // after the request, before the body returns
        constexpr auto kOwnLimit = 10s; // it gives up by itself if nobody asks it to stop
        BodyFlags* const flags = m_flags;
        flags->entered = true;
        const auto start = std::chrono::steady_clock::now();
        while (!Terminated() && std::chrono::steady_clock::now() - start < kOwnLimit)
            std::this_thread::sleep_for(1ms);
        flags->sawTerminate = Terminated();
        std::this_thread::sleep_for(kLinger);
        flags->returned = true;
    }

private:
    BodyFlags* m_flags;
};

// The base destructor's own last resort, with no derived destructor to do its work: a running
// body is asked to stop and awaited before the object goes. A destructor that only asked, or
// only let the thread go, returns before the lingering body is done.
TEST_F(ThreadTest, DestroyingARunningThreadObjectStopsItFirst) {
    BodyFlags flags;
    {
        BareThread worker(&flags);
        ASSERT_TRUE(worker.Resume());
        for (int i = 0; i < 5000 && !flags.entered; ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(flags.entered.load());
        EXPECT_FALSE(flags.returned.load());
    }
    EXPECT_TRUE(flags.sawTerminate.load()) << "the destructor did not ask the body to stop";
    EXPECT_TRUE(flags.returned.load()) << "the destructor returned before the body did";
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

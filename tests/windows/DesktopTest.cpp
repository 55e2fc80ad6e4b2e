// Calls handed to a window's thread (platform/DesktopWin32.cpp): what the native window's model
// threads rely on. Every call runs on the window's thread, in the order of its poster; a call
// that opens a box (a modal loop of its own) still sees the calls posted meanwhile, or a worker
// waiting for an answer would wait for ever; once closed, nothing runs any more.
#include "platform/Desktop.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kClass[] = L"AtualizaDesktopTest";

LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == platform::WindowPosts::kRunPostedMessage) {
        auto* posts =
            reinterpret_cast<platform::WindowPosts*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (posts)
            posts->RunPosted();
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

// A message-only window on this thread, its posted calls served by its procedure.
class PostWindow {
public:
    PostWindow() {
        WNDCLASSEXW cls{};
        cls.cbSize = sizeof cls;
        cls.lpfnWndProc = &Proc;
        cls.hInstance = ::GetModuleHandleW(nullptr);
        cls.lpszClassName = kClass;
        ::RegisterClassExW(&cls); // a second time fails harmlessly
        m_hwnd = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   cls.hInstance, nullptr);
        ::SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&posts));
        posts.Attach(m_hwnd);
    }
    ~PostWindow() {
        posts.Close();
        ::DestroyWindow(m_hwnd);
    }
    HWND hwnd() const { return m_hwnd; }

    platform::WindowPosts posts;

private:
    HWND m_hwnd = nullptr;
};

// Serves this thread's messages, as a window's loop or a box's would, until `done` or `limit`.
bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        MSG message;
        if (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        } else {
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        }
    }
    return true;
}

TEST(WindowPosts, CallsFromManyThreadsRunOnTheWindowsThreadEachPostersInOrder) {
    PostWindow window;
    ASSERT_NE(window.hwnd(), nullptr);
    constexpr int kThreads = 4;
    constexpr int kEach = 300; // more than one batch, fewer than a thread's queue holds
    const DWORD self = ::GetCurrentThreadId();
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> wrongThread{0};
    int ran = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                window.posts.Post([&, t, i] {
                    if (::GetCurrentThreadId() != self)
                        ++wrongThread;
                    seen[t].push_back(i);
                    ++ran;
                });
        });
    const bool all = Pump([&] { return ran == kThreads * kEach; });
    for (std::thread& poster : posters)
        poster.join();
    ASSERT_TRUE(all) << ran << " of " << kThreads * kEach << " calls ran";
    EXPECT_EQ(wrongThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected(kEach);
        for (int i = 0; i < kEach; ++i)
            expected[i] = i;
        EXPECT_EQ(seen[t], expected) << "poster " << t;
    }
}

TEST(WindowPosts, ACallThatOpensAModalLoopStillSeesTheCallsPostedWhileItRuns) {
    // Two cases: the call was alone in the queue, or others waited behind it.
    for (const int behind : {0, 2}) {
        SCOPED_TRACE(behind);
        PostWindow window;
        std::vector<int> order;
        bool answered = false;
        std::thread worker;
        window.posts.Post([&] {
            order.push_back(0);
            // The box: a worker posts its answer while the box's own loop runs.
            worker = std::thread([&] { window.posts.Post([&] { answered = true; }); });
            EXPECT_TRUE(Pump([&] { return answered; }, 5s)) << "the box never saw the answer";
            order.push_back(1);
        });
        for (int i = 0; i < behind; ++i)
            window.posts.Post([&, i] { order.push_back(10 + i); });
        EXPECT_TRUE(Pump([&] { return order.size() == static_cast<std::size_t>(2 + behind); }));
        if (worker.joinable())
            worker.join();
        // The calls posted before the answer run before it, inside the box's loop too.
        std::vector<int> expected{0};
        for (int i = 0; i < behind; ++i)
            expected.push_back(10 + i);
        expected.push_back(1);
        EXPECT_EQ(order, expected);
    }
}

TEST(WindowPosts, OnceClosedNothingRunsAndWhatWaitedIsLetGo) {
    PostWindow window;
    int ran = 0;
    auto held = std::make_shared<int>(7);
    window.posts.Post([&ran, held] { ++ran; });
    window.posts.Close();
    window.posts.Post([&ran] { ++ran; });
    EXPECT_EQ(held.use_count(), 1) << "a dropped call still holds what it captured";
    Pump([] { return false; }, 200ms);
    EXPECT_EQ(ran, 0);
}

} // namespace

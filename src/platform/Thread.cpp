#include "platform/Thread.h"

#include <deque>
#include <exception>
#include <memory>
#include <system_error>

namespace platform {
namespace {

struct SyncRequest {
    const std::function<void()>* fn = nullptr;
    bool done = false;
    std::exception_ptr error;
};

// One lock and one condition for everything the GUI thread may wait for: queued requests and
// ended threads. WaitFor on the GUI thread sleeps on it and wakes for either.
std::mutex g_syncMutex;
std::condition_variable g_syncCv;
std::deque<SyncRequest*> g_queue;
std::function<void()> g_wake;
std::atomic<std::thread::id> g_mainThread{};

} // namespace

void SetMainThread() {
    g_mainThread.store(std::this_thread::get_id());
}

bool IsMainThread() {
    return g_mainThread.load() == std::this_thread::get_id();
}

void SetSyncWakeup(std::function<void()> wake) {
    std::lock_guard lock(g_syncMutex);
    g_wake = std::move(wake);
}

bool CheckSynchronize() {
    bool ran = false;
    for (;;) {
        SyncRequest* request = nullptr;
        {
            std::lock_guard lock(g_syncMutex);
            if (g_queue.empty())
                return ran;
            request = g_queue.front();
            g_queue.pop_front();
        }
        try {
            (*request->fn)();
        } catch (...) {
            request->error = std::current_exception();
        }
        ran = true;
        {
            std::lock_guard lock(g_syncMutex);
            request->done = true;
        }
        g_syncCv.notify_all();
    }
}

void TThread::Synchronize(const std::function<void()>& fn) {
    if (IsMainThread()) {
        fn();
        return;
    }
    SyncRequest request;
    request.fn = &fn;
    std::function<void()> wake;
    {
        std::lock_guard lock(g_syncMutex);
        g_queue.push_back(&request);
        wake = g_wake;
    }
    g_syncCv.notify_all();
    if (wake)
        wake();
    std::unique_lock lock(g_syncMutex);
    g_syncCv.wait(lock, [&] { return request.done; });
    if (request.error)
        std::rethrow_exception(request.error);
}

TThread::TThread() = default;

TThread::~TThread() {
    // Deleting a running thread object: stop it first, as its body still uses the object.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        Terminate();
        WaitFor();
        m_thread.join();
    } else if (m_thread.joinable()) {
        m_thread.detach(); // FreeOnTerminate: the body deletes its own object
    }
}

bool TThread::Resume() {
    std::lock_guard lock(m_mutex);
    if (m_started)
        return true;
    m_started = true;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        m_finished = true;
        return false;
    }
    return true;
}

void TThread::run() {
    try {
        Execute();
    } catch (...) {
        // A body that throws ends its thread; nothing above it could handle the error.
    }
    const bool freeSelf = FreeOnTerminate;
    {
        // Published under the Synchronize lock so a GUI thread waiting in WaitFor wakes.
        std::lock_guard syncLock(g_syncMutex);
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    g_syncCv.notify_all();
    if (freeSelf)
        delete this;
}

bool TThread::Finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished || !m_started;
}

void TThread::WaitFor() {
    if (IsMainThread()) {
        for (;;) {
            CheckSynchronize();
            std::unique_lock lock(g_syncMutex);
            if (Finished())
                break;
            if (!g_queue.empty())
                continue;
            g_syncCv.wait(lock, [&] { return Finished() || !g_queue.empty(); });
        }
    } else {
        std::unique_lock lock(g_syncMutex);
        g_syncCv.wait(lock, [&] { return Finished(); });
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

} // namespace platform

#include "platform/Thread.h"

#include "platform/Signals.h"

#include <deque>
#include <exception>
#include <memory>
#include <system_error>

namespace platform {

std::thread StartThread(std::function<void()> body) {
    std::thread started;
    WithStopsBlocked([&] { started = std::thread(std::move(body)); });
    return started;
}

TThread::TThread() = default;

TThread::~TThread() {
    // Deleting a running thread object: stop it first, as its body still uses the object.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        Terminate();
        WaitFor(); // joins the thread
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
        m_thread = StartThread([this] { run(); });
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
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    m_ended.notify_all();
    if (freeSelf)
        delete this;
}

bool TThread::Finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished || !m_started;
}

void TThread::WaitFor() {
    {
        std::unique_lock lock(m_mutex);
        m_ended.wait(lock, [this] { return m_finished || !m_started; });
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

} // namespace platform

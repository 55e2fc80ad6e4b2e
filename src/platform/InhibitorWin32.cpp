// The computer kept awake during a transfer, on Windows: SetThreadExecutionState with
// ES_SYSTEM_REQUIRED | ES_CONTINUOUS. That state belongs to the thread that sets it and ends
// when the thread ends, while a lock here may be released from any thread: so each lock has a
// small thread of its own that sets the state, waits for the release, and ends. The lock's
// descriptor is an open NUL device, a token that closes like any descriptor.
#include "platform/Inhibitor.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;      // the keeper has asked
    DWORD error = 0;       // and Windows refused, with this code
    bool released = false; // the lock is let go: the keeper resets the state and ends
    std::thread keeper;
};

std::mutex g_mutex;
std::map<int, std::unique_ptr<Hold>> g_holds; // by the token's descriptor

void Keep(Hold& hold) {
    const EXECUTION_STATE before = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    std::unique_lock lock(hold.mutex);
    hold.error = before == 0 ? ::GetLastError() : 0;
    hold.set = true;
    hold.cv.notify_all();
    hold.cv.wait(lock, [&] { return hold.released; });
    ::SetThreadExecutionState(ES_CONTINUOUS);
}

} // namespace

Inhibitor::Inhibitor(Inhibitor&& other) noexcept : m_fd(std::move(other.m_fd)) {}

Inhibitor& Inhibitor::operator=(Inhibitor&& other) noexcept {
    if (this != &other) {
        Release();
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

InhibitResult Inhibitor::Take(std::string_view /*who*/, std::string_view /*why*/,
                              std::chrono::milliseconds timeout) {
    InhibitResult result;
    const int token = ::_open("NUL", _O_RDONLY | _O_NOINHERIT);
    if (token < 0) {
        result.error = {EIO, {}, "could not open NUL for the lock's token"};
        return result;
    }
    auto hold = std::make_unique<Hold>();
    Hold& h = *hold;
    try {
        h.keeper = std::thread([&h] { Keep(h); });
    } catch (const std::system_error& e) {
        ::_close(token);
        result.error = {e.code().value(), {}, "no thread for the lock"};
        return result;
    }
    bool refused = false;
    DWORD code = 0;
    {
        std::unique_lock lock(h.mutex);
        h.cv.wait_for(lock, timeout, [&] { return h.set; });
        refused = !h.set || h.error != 0;
        code = h.error;
        if (refused)
            h.released = true;
    }
    if (refused) {
        h.cv.notify_all();
        h.keeper.join();
        ::_close(token);
        result.error = {
            EIO, {}, "SetThreadExecutionState failed (Windows error " + std::to_string(code) + ")"};
        return result;
    }
    {
        std::lock_guard lock(g_mutex);
        g_holds[token] = std::move(hold);
    }
    result.lock = Inhibitor(token);
    return result;
}

void Inhibitor::Release() noexcept {
    if (!m_fd.valid())
        return;
    std::unique_ptr<Hold> hold;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_holds.find(m_fd.get());
        if (it != g_holds.end()) {
            hold = std::move(it->second);
            g_holds.erase(it);
        }
    }
    if (hold) {
        {
            std::lock_guard lock(hold->mutex);
            hold->released = true;
        }
        hold->cv.notify_all();
        hold->keeper.join();
    }
    m_fd.reset();
}

std::string InhibitFailureLine(const InhibitError& error) {
    std::string detail = error.message.empty() ? "no detail" : error.message;
    for (char& c : detail)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return "atualiza: could not ask the system to hold off sleep and shutdown during the update (" +
           detail + "); the update goes on";
}

} // namespace platform

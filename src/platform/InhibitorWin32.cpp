// The computer kept awake during a transfer, on Windows: SetThreadExecutionState with
// ES_SYSTEM_REQUIRED | ES_CONTINUOUS. That state belongs to the thread that sets it and ends
// when the thread ends, while a lock here may be released from any thread: so each lock's hold
// is a small thread of its own that sets the state, waits for the release, and ends.
#include "platform/Inhibitor.h"

#include "platform/SystemError.h"
#include "platform/Texts.h"

#include <windows.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

struct InhibitHold {
    std::mutex mutex;
    std::condition_variable cv;
    bool set = false;      // the keeper has asked
    DWORD error = 0;       // and Windows refused, with this code
    bool released = false; // the lock is let go: the keeper resets the state and ends
    std::thread keeper;

    void Keep() {
        const EXECUTION_STATE before =
            ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
        std::unique_lock lock(mutex);
        error = before == 0 ? ::GetLastError() : 0;
        set = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        ::SetThreadExecutionState(ES_CONTINUOUS);
    }
};

void InhibitHoldRelease::operator()(InhibitHold* hold) const noexcept {
    {
        std::lock_guard lock(hold->mutex);
        hold->released = true;
    }
    hold->cv.notify_all();
    if (hold->keeper.joinable())
        hold->keeper.join();
    delete hold;
}

InhibitResult Inhibitor::Take(std::string_view /*who*/, std::string_view /*why*/,
                              std::chrono::milliseconds timeout) {
    InhibitResult result;
    Hold hold(new InhibitHold);
    InhibitHold& h = *hold;
    try {
        h.keeper = std::thread([&h] { h.Keep(); });
    } catch (const std::system_error& e) {
        result.error = {e.code().value(), {}, Say(Text::InhibitNoThread)};
        return result;
    }
    bool refused = false;
    DWORD code = 0;
    {
        std::unique_lock lock(h.mutex);
        h.cv.wait_for(lock, timeout, [&] { return h.set; });
        refused = !h.set || h.error != 0;
        code = h.error;
    }
    if (refused) {
        hold.reset(); // the keeper resets the state and ends
        result.error = {EIO, {}, Say(Text::InhibitExecutionState, {WindowsErrorNumber(code)})};
        return result;
    }
    result.lock = Inhibitor(std::move(hold));
    return result;
}

} // namespace platform

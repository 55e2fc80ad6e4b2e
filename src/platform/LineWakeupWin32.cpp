// The console's stop handler runs on an ordinary thread here, so the wake-up may take a lock.
#include "platform/LineWakeup.h"

#include "platform/WriteAll.h"

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace platform {

struct LineWakeup::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

LineWakeup::LineWakeup() : m_state(std::make_unique<State>()) {}

LineWakeup::~LineWakeup() = default;

bool LineWakeup::valid() const noexcept {
    return true;
}

void LineWakeup::Wake() noexcept {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->woken = true;
    }
    m_state->cv.notify_one();
}

bool LineWakeup::Wait() {
    std::unique_lock lock(m_state->mutex);
    m_state->cv.wait(lock, [&] { return m_state->woken; });
    m_state->woken = false;
    return true;
}

void WriteFromSignal(int fd, const char* text, std::size_t length) noexcept {
    (void)WriteAll(fd, {text, length});
}

} // namespace platform

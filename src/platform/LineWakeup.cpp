/*
 * A non-blocking pipe carries the wake-up: Wake() writes a byte, Wait() polls for one and then
 * empties the pipe. Several wake-ups so merge into one return, and the caller must look through
 * all its work each time. Without a pipe there is no state, and neither may be called.
 */
#include "platform/LineWakeup.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// A pipe rather than a lock: Wake() runs in signal handlers.
struct LineWakeup::State {
    UniqueFd read;
    UniqueFd write;
};

LineWakeup::LineWakeup() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_state = std::make_unique<State>();
    m_state->read.reset(ends[0]);
    m_state->write.reset(ends[1]);
}

LineWakeup::~LineWakeup() = default;

bool LineWakeup::valid() const noexcept {
    return m_state != nullptr;
}

void LineWakeup::Wake() noexcept {
    const char byte = 1;
    (void)!::write(m_state->write.get(), &byte, 1); // a full pipe already holds a wake-up
}

bool LineWakeup::Wait() {
    pollfd wake{m_state->read.get(), POLLIN, 0};
    // A signal that interrupts poll() counts as a wake-up, perhaps with nothing to do.
    if (::poll(&wake, 1, -1) < 0 && errno != EINTR)
        return false;
    char drain[64];
    while (::read(m_state->read.get(), drain, sizeof drain) > 0) {
    }
    return true;
}

void WriteFromSignal(int fd, const char* text, std::size_t length) noexcept {
    (void)!::write(fd, text, length);
}

} // namespace platform

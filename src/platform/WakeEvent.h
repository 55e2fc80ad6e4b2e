// A wake-up for waits on descriptors: an eventfd that, once signalled, stays readable for good,
// so a poll() that includes it returns at once, now and every time after. Cancels use it: a
// cancel is never lost, even when it comes before the wait.
#pragma once

#include "platform/UniqueFd.h"

namespace platform {

class WakeEvent {
public:
    // Creates the eventfd; on failure valid() is false and errno says why.
    WakeEvent();

    bool valid() const noexcept { return m_fd.valid(); }
    // The descriptor to poll for POLLIN.
    int fd() const noexcept { return m_fd.get(); }

    // Any thread, also a signal handler: wakes every wait on fd(), for good.
    void signal() noexcept { Signal(m_fd.get()); }

    // The same for a wake-up that keeps its descriptor itself (the sockets', platform/Net.h): a
    // new eventfd, non-blocking and close-on-exec (-1 with errno on failure), and its signal.
    static int OpenEventFd() noexcept;
    static void Signal(int fd) noexcept;

private:
    UniqueFd m_fd;
};

} // namespace platform

#include "platform/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

WakeEvent::WakeEvent() : m_fd(OpenEventFd()) {}

int WakeEvent::OpenEventFd() noexcept {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void WakeEvent::Signal(int fd) noexcept {
    const std::uint64_t one = 1;
    // Nobody reads the counter, so it stays non-zero and every later poll wakes at once.
    ssize_t n = 0;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

} // namespace platform

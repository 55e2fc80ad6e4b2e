/*
 * Repeats write() on what remains of the data until none is left or a call fails.
 */
#include "platform/WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace platform {

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // No progress and no errno set: going round again could spin forever.
        if (n == 0)
            return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

} // namespace platform

// One EINTR-safe write, for every file the program writes whole lines to (stdout, the trace,
// lock files).
#pragma once

#include <string_view>

namespace platform {

// Writes all of `data` to `fd`, going on after a signal and after a short write. Any thread.
// Returns 0, or the errno of the write that failed (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view data);

} // namespace platform

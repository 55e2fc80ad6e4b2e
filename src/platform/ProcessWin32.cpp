// Windows has no SIGPIPE (a write to a closed pipe fails with an error) and no job control.
#include "platform/Process.h"

#include <io.h>
#include <windows.h>

namespace platform {

bool IsTerminal(int fd) {
    // _isatty says yes for any character device (NUL too); only a console counts.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void IgnoreBrokenPipe() {}

void KeepRunningWhenPaused() {}

} // namespace platform

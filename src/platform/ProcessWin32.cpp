// Windows has no SIGPIPE or SIGXFSZ (a write to a closed pipe or past a limit fails with an
// error) and no job control.
#include "platform/Process.h"

#include "platform/WideText.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <shellapi.h>

namespace platform {

void OpenStandardStreams() {
    // Bytes go out as written: no "\n" to "\r\n" in JSON lines and traces, and the Portuguese
    // texts, UTF-8 throughout, read right on a console.
    for (int fd = 0; fd <= 2; ++fd)
        (void)::_setmode(fd, _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
}

std::vector<std::string> ProgramWords(int /*argc*/, char** /*argv*/) {
    // The C runtime's argv is in the ANSI code page: a name it cannot hold comes out as '?'.
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; words && i < count; ++i)
        out.push_back(Utf8(words[i]));
    ::LocalFree(words);
    return out;
}

bool IsTerminal(int fd) {
    // _isatty says yes for any character device (NUL too); only a console counts.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

void IgnoreWriteSignals() {}

} // namespace platform

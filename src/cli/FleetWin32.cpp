// The command line's process set-up on Windows, and the fleet's place: several printers at once
// need worker processes, which this build does not start yet.
#include "cli/Fleet.h"

#include "platform/LineWriter.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {

// A stop before the confirmation ends the run as Windows' own handler would, with
// STATUS_CONTROL_C_EXIT: never an exit code a script could take for success (Wine's own handler
// exits 0). The refusal (platform/Signals) is installed later, so it is asked first.
BOOL WINAPI EndOnStop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
    return FALSE;
}

} // namespace

void OpenStandardStreams() {
    // Bytes go out as written: no "\n" to "\r\n" in JSON lines and traces, and the Portuguese
    // texts, UTF-8 throughout, read right on a console.
    for (int fd = 0; fd <= 2; ++fd)
        (void)::_setmode(fd, _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    ::SetConsoleCtrlHandler(EndOnStop, TRUE);
}

void HoldOwnProgram() {}

int RunFleet(const Options& /*options*/) {
    platform::SayOnStderr("atualiza: several printers at once (--all, or --port more than once) "
                          "are not available on Windows yet: run one --port at a time");
    return kExitUsage;
}

// The Windows command line (atualiza-cli.exe) has no window, which is a program of its own
// (atualiza.exe, window/ProgramWin32.cpp): with no command, it says how it is used.
#include "Program.h" // the window's entry, in this folder: no window library here
#include "cli/Options.h"

#include <cstdio>

int ProgramMain(int /*argc*/, char** /*argv*/) {
    // The same words as the command line with no command at all.
    std::fputs(UsageErrorText(ParseOptions({}).error).c_str(), stderr);
    return kExitUsage;
}

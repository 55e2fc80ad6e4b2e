// The Windows build has no window: with no command, it says how the command line is used.
#include "Program.h" // the window's entry, in this folder: no window library here
#include "cli/Options.h"

#include <cstdio>

int ProgramMain(int /*argc*/, char** /*argv*/) {
    std::fprintf(stderr,
                 "atualiza: no command: probe or update\n%s(atualiza --help lists the options)\n",
                 UsageText().c_str());
    return kExitUsage;
}

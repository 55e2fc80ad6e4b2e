#include "cli/CommandLine.h"
#include "cli/Fleet.h"
#include "cli/Options.h"
#include "platform/ChildProcess.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "window/Program.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything opens a file: a closed stdout must not become a trace file or a pipe.
    platform::OpenStandardStreams();
    platform::TakeStops();
    platform::HoldOwnProgram();
    const std::vector<std::string> args = platform::ProgramWords(argc, argv);
    // The window only with no words, or Qt's own; anything else is the command line, which
    // runs with no window and no display and refuses what it does not know.
    if (StartsWindow(args))
        return ProgramMain(argc, argv);
    try {
        return RunCommandLine(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "atualiza: %s\n", e.what());
        return kExitInternal;
    }
}

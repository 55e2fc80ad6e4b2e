#include "cli/CommandLine.h"
#include "cli/Options.h"
#include "window/Program.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A command (probe, update, --help) runs with no window and no display.
    if (IsCommandLine(args)) {
        try {
            return RunCommandLine(args);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "atualiza: %s\n", e.what());
            return kExitInternal;
        }
    }
    return ProgramMain(argc, argv);
}

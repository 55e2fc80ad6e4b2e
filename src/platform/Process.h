// What the command line asks of the process and its standard streams, on any system.
#pragma once

#include <string>
#include <vector>

namespace platform {

// At the very start of the program, before anything opens a file: any of stdin, stdout and
// stderr that is closed is opened on the null device, so that no file opened later takes its
// place. On Windows the three are binary (bytes go out as written) and the console speaks UTF-8.
void OpenStandardStreams();

// The words the program was started with, after its name, in UTF-8. On Windows they are read
// from the wide command line, whatever the code page, so that a path such as
// "C:\Usuários\loja\trace.txt" arrives whole.
std::vector<std::string> ProgramWords(int argc, char** argv);

// Whether descriptor `fd` (0, 1 or 2) is a terminal (a console on Windows).
bool IsTerminal(int fd);

// A reader that goes away, or a file grown to the size limit (`ulimit -f`), must never end the
// run from inside a write: the write fails instead (EPIPE, EFBIG). Both faces, at start-up.
void IgnoreWriteSignals();

} // namespace platform

// The command line: `atualiza probe` and `atualiza update`, with no window and no display.
// It drives the same detection and update procedure as the window, through their sink and face.
//
// Threads: runs on the main thread, which reads what the detection thread hands it (under a lock,
// with a wake-up) while it waits. One printer per process.
#pragma once

#include <string>
#include <vector>

// Runs the command in `args` (the words after the program's name) and returns the exit code
// (cli/Options.h). Writes to stdout and stderr; reads answers from stdin on a terminal.
int RunCommandLine(const std::vector<std::string>& args);

// Several printers at once: one worker process per port, each the single-port command line with
// --json, so that a failure or a crash on one port never touches the others. The parent only
// starts workers, reads their JSON lines, shows them and sums them up.
//
// Threads: the main thread only. Workers are this same program (/proc/self/exe).
#pragma once

#include "cli/Options.h"

#include <string>

// Runs `options` (update or probe, with --all or several --port) and returns the exit code:
// 0 only when every printer was updated or left alone as current (probe: when at least one
// answered), otherwise the largest of the workers' exit codes (1 for a worker that crashed).
int RunFleet(const Options& options);

// The trace file of one port when several are traced: "trace.txt" -> "trace.COM1.txt".
std::string TraceFileFor(const std::string& trace, const std::string& port);

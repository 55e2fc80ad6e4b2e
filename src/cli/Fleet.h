// Several printers at once: one worker process per port, each the single-port command line with
// --json, so that a failure or a crash on one port never touches the others. The parent only
// starts workers, reads their JSON lines, shows them and sums them up.
//
// Three parts, all on the main thread: the fleet's policy here (which ports get a worker and
// with what words, when none starts any more, what each end means, the exit code), the workers
// (cli/FleetWorkers.h: a worker over platform's child process, its lines and its end) and the
// board (cli/FleetBoard.h: live lines and the summary).
//
// Stops: a stop sent to the parent is passed on to every worker (which refuses it once its
// confirmation is answered) and keeps workers not yet started from starting.
#pragma once

#include "cli/Events.h"
#include "cli/FleetWorkers.h"
#include "cli/Options.h"

#include <string>
#include <vector>

// Runs `options` (update or probe, with --all or several --port) and returns the exit code:
// 0 only when every printer was updated or left alone as current (probe: when at least one
// answered), otherwise the largest of the printers' exit codes.
int RunFleet(const Options& options);

// The trace file of each port when several are traced: "trace.txt" -> "trace.COM1.txt". Every
// port gets a file of its own, even where two names differ only in characters a file name
// leaves out ("pos-01.lan", "pos.01.lan").
std::vector<std::string> TraceFilesFor(const std::string& trace,
                                       const std::vector<std::string>& ports);

// A worker's outcome counts only when its exit status agrees with its result line. Otherwise
// it crashed: exit 1, or 6 once confirmed (the printer may be half written or in update mode).
// The printer's state is its result line's; without one, "maybe" once confirmed (the
// update-mode command may have gone out), else "normal".
Verdict JudgeWorker(const WorkerEnd& end);

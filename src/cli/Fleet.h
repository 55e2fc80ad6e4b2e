// Several printers at once: one worker process per port, each the single-port command line with
// --json, so that a failure or a crash on one port never touches the others. The parent only
// starts workers, reads their JSON lines, shows them and sums them up.
//
// Threads: the main thread only. Workers are this same program, started from a descriptor of
// it taken at start-up (HoldOwnProgram), never by name: an upgrade that replaces the file, or a
// file of the same name in the current folder, changes nothing.
//
// Stops: SIGINT, SIGTERM and SIGHUP sent to the parent are passed on to every worker (which
// refuses them once its confirmation is answered); a stop also keeps workers not yet started
// from starting. Workers start with the dispositions the parent was started with, so a stop
// the parent was started ignoring (nohup) stays ignored in them.
#pragma once

#include "cli/Events.h"
#include "cli/Options.h"

#include <optional>
#include <string>
#include <vector>

// At the very start of the program: opens /dev/null on any of fds 0-2 that is closed, so that
// no file opened later takes the place of stdin, stdout or stderr.
void OpenStandardStreams();
// At the very start of the program: keeps a descriptor of the running program to start workers
// from. Without /proc the workers cannot be started; RunFleet then says so.
void HoldOwnProgram();

// Runs `options` (update or probe, with --all or several --port) and returns the exit code:
// 0 only when every printer was updated or left alone as current (probe: when at least one
// answered), otherwise the largest of the printers' exit codes.
int RunFleet(const Options& options);

// The trace file of each port when several are traced: "trace.txt" -> "trace.COM1.txt". Every
// port gets a file of its own, even where two names differ only in characters a file name
// leaves out ("pos-01.lan", "pos.01.lan").
std::vector<std::string> TraceFilesFor(const std::string& trace,
                                       const std::vector<std::string>& ports);

// How a worker ended, as the parent saw it.
struct WorkerEnd {
    std::optional<ResultEvent> result; // its result line, if it wrote one
    int status = 0;                    // as waitpid reports it
    bool confirmed = false;            // it answered yes to "Confirma atualização?"
    bool stopped = false;              // a stop was passed on to it
};

struct Verdict {
    Outcome outcome;
    int exit;
};

// A worker's outcome counts only when its exit status agrees with its result line. Otherwise
// it crashed: exit 1, or 6 once confirmed (the printer may be half written or in update mode).
Verdict JudgeWorker(const WorkerEnd& end);

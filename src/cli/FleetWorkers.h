// The fleet's workers: starting them, passing stops on to them, reading what they write and
// reaping them. A worker is this same program, started from what was held of it at start-up
// (HoldOwnProgram), never by a name looked up again: an upgrade that replaces the file, or a
// file of the same name in the current folder, changes nothing.
//
// Two twins: POSIX (fork, pipes, signals) and Windows (CreateProcessW, pipes, an event that
// carries the stops). The fleet above them sees only what is declared here.
//
// Threads: the main thread runs everything here, except the handler of the stops (a signal
// handler, or Windows' console control thread), which only reads the workers' table. Workers
// start with the dispositions the parent was started with, so a stop the parent was started
// ignoring (nohup) stays ignored in them.
#pragma once

#include "cli/Events.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// At the very start of the program: opens /dev/null on any of fds 0-2 that is closed, so that
// no file opened later takes the place of stdin, stdout or stderr.
void OpenStandardStreams();
// At the very start of the program: keeps a descriptor of the running program to start workers
// from. Without /proc the workers cannot be started; RunFleet then says so.
void HoldOwnProgram();
// Whether HoldOwnProgram holds the program to start workers from; if not, `why` says what
// failed, with the system's words.
bool OwnProgramHeld(std::string& why);

// How a worker ended, as the parent saw it.
struct WorkerEnd {
    std::optional<ResultEvent> result; // its result line, if it wrote one
    // Its exit code when it ended by itself; empty when something ended it (a signal, an
    // exception Windows caught, a stop), which `endedBy` names: "signal 9", "0xC0000005".
    std::optional<int> exit;
    std::string endedBy;
    bool endedByStop = false; // what ended it is one of the stops passed on
    bool confirmed = false;   // it answered yes to "Confirma atualização?"
    bool stopped = false;     // a stop was passed on to it
};

struct Verdict {
    Outcome outcome;
    int exit;
    // What is known of the printer's mode: its result line's word, or what its end tells.
    PrinterState printer = PrinterState::Normal;
};

// One port's worker, as the main thread follows it: its process and streams (here), what its
// events said (the board) and what its end means (the fleet).
struct Worker {
    std::string port;
    std::string trace;    // its --trace file, or ""
    long pid = -1;        // its process id, once started
    std::size_t slot = 0; // in the table of workers the stop handler reads
    int out = -1;         // its stdout and stderr, as C runtime descriptors
    int err = -1;
    std::string outPending; // a line not yet complete
    std::string errText;
    // What its events said so far.
    std::string versionText; // as the printer reported it (UTF-8)
    std::string version;     // the same, safe for a terminal
    std::string state = "iniciando";
    std::uint32_t done = 0;
    std::uint32_t total = 0;
    int lastTenth = -1;
    WorkerEnd end;
    // How it ended.
    std::optional<Verdict> verdict;
    long maxRssKb = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point stop;
};

// Main thread, before the first worker starts. The stops sent to the parent (SIGINT, SIGTERM
// and SIGHUP; on Windows Ctrl-C, Ctrl-Break and the console's close) are passed on to every
// worker, which refuses them once its confirmation is answered; the parent itself stays to
// collect every outcome. A stop the parent was started ignoring stays ignored, here and in the
// workers.
void TakeOverStops();
// A stop came (or StopWorkers was called): workers not yet started stay so.
bool StopRequested();
// Main thread: a stop decided here (the reader of stdout went away), passed on as SIGTERM.
void StopWorkers();

// Main thread. Whether the table of pids has room for one more worker.
bool RoomForWorker();
// Main thread. Starts `w` as `args` (args[0] is the program's name) from the program held at
// start-up, with no stdin, stdout and stderr on pipes of its own, and nothing else of the
// parent's. Returns "" or what failed, in the system's words.
std::string StartWorker(Worker& w, std::vector<std::string> args);

// What the workers write, as ReadWorkersToTheEnd hands it over on the main thread.
class WorkerLines {
public:
    virtual ~WorkerLines() = default;
    // One whole line of `w`'s stdout.
    virtual void Line(Worker& w, const std::string& line) = 0;
    // After each wait, whether or not anything came.
    virtual void Waited(const std::vector<Worker>& workers) = 0;
};

// Main thread, by both twins: what `w` wrote. Its stderr is kept whole in errText; its stdout
// goes to `lines` a whole line at a time (the rest waits in outPending).
inline void TakeOutput(Worker& w, bool isStdout, std::string_view bytes, WorkerLines& lines) {
    if (!isStdout) {
        w.errText += bytes;
        return;
    }
    w.outPending += bytes;
    for (std::size_t nl; (nl = w.outPending.find('\n')) != std::string::npos;) {
        const std::string line = w.outPending.substr(0, nl);
        w.outPending.erase(0, nl + 1);
        lines.Line(w, line);
    }
}

// Main thread. Reads the workers' stdout (line by line, to `lines`) and stderr (kept in
// errText) until every one has closed both, waiting at most `wakeEvery` at a time; then reaps
// each: how it ended, its peak memory, and whether a stop was passed on to it.
void ReadWorkersToTheEnd(std::vector<Worker>& workers, WorkerLines& lines,
                         std::chrono::milliseconds wakeEvery);

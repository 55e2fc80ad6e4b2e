// The fleet's workers over platform/ChildProcess.h: a worker is this same program, started from
// what was held of it at start-up, with --json; what it writes is read line by line, and its end
// is read as the fleet judges it. Stops (platform/Signals.h): the fleet's parent passes every stop
// on to its workers (PassStopsOn), which refuse them once their confirmation is answered; workers
// start with the dispositions the parent was started with, so a stop the parent was started
// ignoring (nohup) stays ignored in them.
//
// Threads: the main thread only.
#pragma once

#include "cli/Events.h"
#include "platform/ChildProcess.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// One port's worker, as the main thread follows it: its process (here), what its events said
// (the board) and what its end means (the fleet).
struct Worker {
    std::string port;
    std::string trace;                             // its --trace file, or ""
    std::optional<platform::ChildProcess> process; // once started
    std::string outPending;                        // a line not yet complete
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

// Main thread. Starts `w` as `args` (args[0] is the program's name) from the program held at
// start-up. Returns "" or what failed, in the system's words.
std::string StartWorker(Worker& w, const std::vector<std::string>& args);

// What the workers write, as ReadWorkersToTheEnd hands it over on the main thread.
class WorkerLines {
public:
    virtual ~WorkerLines() = default;
    // One whole line of `w`'s stdout.
    virtual void Line(Worker& w, const std::string& line) = 0;
    // After each wait, whether or not anything came.
    virtual void Waited(const std::vector<Worker>& workers) = 0;
};

// Main thread: what `w` wrote. Its stderr is kept whole in errText; its stdout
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

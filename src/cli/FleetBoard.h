// The fleet's board: what the parent shows while the workers run (their JSON lines passed on,
// a line per event, or one live line per printer on a terminal) and the summary at the end.
//
// Threads: the main thread only.
#pragma once

#include "cli/Events.h"
#include "cli/FleetWorkers.h"

#include <chrono>
#include <string>
#include <vector>

// Main thread. Writes a line to stdout; a reader that went away stops the workers not yet
// confirmed.
void PrintLine(const std::string& line);

class Board final : public WorkerLines {
public:
    // How often a terminal's live lines are redrawn, at most.
    static constexpr std::chrono::milliseconds kRedrawEvery{200};

    // A quiet board shows nothing: the inventory that `update --all` runs first.
    Board(bool json, bool terminal, bool quiet = false)
        : m_json(json), m_terminal(terminal), m_quiet(quiet) {}

    // One line from a worker's stdout: what its event says is kept in `w` and shown.
    void Line(Worker& w, const std::string& line) override;
    void Waited(const std::vector<Worker>& workers) override { Redraw(workers, false); }

    // The live lines on a terminal, at most every kRedrawEvery unless `force`.
    void Redraw(const std::vector<Worker>& workers, bool force);

private:
    std::string Take(Worker& w, const DetectedEvent& e);
    std::string Take(Worker& w, const BoxEvent& e);
    std::string Take(Worker& w, const ProgressEvent& e);
    std::string Take(Worker& w, const ResultEvent& e);

    bool m_json;
    bool m_terminal;
    bool m_quiet;
    int m_drawn = 0;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

// The summary of judged workers (each has its verdict) under the fleet's exit code.
SummaryEvent Summarize(const std::vector<Worker>& workers, Command command, int exit);
// Main thread. Prints it: one JSON line, or a table with why each failure failed.
void ShowSummary(const std::vector<Worker>& workers, const SummaryEvent& summary, bool json);

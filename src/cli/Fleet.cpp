#include "cli/Fleet.h"

#include "cli/FleetBoard.h"
#include "cli/Output.h"
#include "platform/ChildProcess.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/Texts.h"
#include "ports/PortNames.h"
#include "update/UpdateProcedure.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <set>

namespace {

using platform::Say;
using platform::Text;

// The words a worker for `w` runs with: the single-port command line, answering for itself.
std::vector<std::string> WorkerArgs(const Options& o, const Worker& w, Command command) {
    std::vector<std::string> args{
        "atualiza", std::string(CommandName(command)), "--port", w.port, "--json",
        "--wait",   std::to_string(o.wait.count())};
    if (o.deadline.count() > 0) {
        args.push_back("--deadline");
        args.push_back(std::to_string(o.deadline.count()));
    }
    if (command == Command::Update) {
        args.push_back("--yes");
        if (o.reinstall)
            args.push_back("--reinstall");
    }
    if (!w.trace.empty()) {
        args.push_back("--trace");
        args.push_back(w.trace);
    }
    return args;
}

// What a reaped worker's end means, and how the board says it when it is not its own result.
void Judge(Worker& w) {
    w.verdict = JudgeWorker(w.end);
    if (w.verdict->outcome == Outcome::Crashed) {
        if (!w.end.exit)
            w.state = Say(Text::WorkerCrashed, {w.end.endedBy});
        else if (!w.end.result)
            w.state = Say(Text::WorkerNoResult, {std::to_string(*w.end.exit)});
        else
            w.state = Say(Text::WorkerCrashedAfter,
                          {std::to_string(*w.end.exit), OutcomeName(w.end.result->outcome)});
    } else if (w.verdict->outcome == Outcome::Stopped) {
        w.state = std::string(OutcomeName(Outcome::Stopped));
    }
}

// Ends `w` without a worker, as `outcome` says.
void EndUnstarted(Worker& w, Verdict verdict, std::string state) {
    w.start = w.stop = std::chrono::steady_clock::now();
    w.verdict = verdict;
    w.state = std::move(state);
}

// One worker per port that has a device, while no stop came and there is room; the rest end
// at once. Returns every port's worker, judged, in the order of `portList`.
std::vector<Worker> RunWorkers(const Options& o, const std::vector<std::string>& portList,
                               Command command, Board& board) {
    const std::vector<std::string> traces = o.trace.empty()
                                                ? std::vector<std::string>(portList.size())
                                                : TraceFilesFor(o.trace, portList);
    std::vector<Worker> workers(portList.size());
    for (std::size_t i = 0; i < portList.size(); ++i) {
        Worker& w = workers[i];
        w.port = portList[i];
        w.trace = traces[i];
        if (!ports::HasDevice(portList[i])) {
            // Nothing to probe: said at once, with no worker.
            ResultEvent none;
            none.command = command;
            none.port = portList[i];
            none.outcome = Outcome::NoDevice;
            none.detail = Say(Text::PortNoDeviceHere);
            none.exit = ExitCodeOf(none.outcome);
            board.Line(w, Json(none));
            EndUnstarted(w, {none.outcome, none.exit}, std::string(OutcomeName(none.outcome)));
            continue;
        }
        if (platform::StopRequested()) {
            EndUnstarted(w, {Outcome::Stopped, ExitCodeOf(Outcome::Stopped)},
                         std::string(OutcomeName(Outcome::Stopped)));
            continue;
        }
        if (!platform::RoomForChild()) {
            EndUnstarted(w, {Outcome::Crashed, kExitInternal}, Say(Text::WorkerTooMany));
            continue;
        }
        if (const std::string failed = StartWorker(w, WorkerArgs(o, w, command)); !failed.empty()) {
            if (platform::StopRequested()) // the stop came while it was being started
                EndUnstarted(w, {Outcome::Stopped, ExitCodeOf(Outcome::Stopped)},
                             std::string(OutcomeName(Outcome::Stopped)));
            else
                EndUnstarted(w, {Outcome::Crashed, kExitInternal},
                             Say(Text::WorkerNotStarted, {failed}));
        }
    }
    std::vector<Worker> running;
    std::vector<Worker> unstarted;
    for (Worker& w : workers)
        (w.process ? running : unstarted).push_back(std::move(w));
    ReadWorkersToTheEnd(running, board, Board::kRedrawEvery);
    for (Worker& w : running)
        Judge(w);
    board.Redraw(running, true);
    running.insert(running.end(), std::make_move_iterator(unstarted.begin()),
                   std::make_move_iterator(unstarted.end()));
    std::sort(running.begin(), running.end(), [&](const Worker& a, const Worker& b) {
        return std::find(portList.begin(), portList.end(), a.port) <
               std::find(portList.begin(), portList.end(), b.port);
    });
    return running;
}

} // namespace

namespace {

Verdict JudgeOutcome(const WorkerEnd& end) {
    const Verdict crashed{Outcome::Crashed, end.confirmed ? kExitTransferError : kExitInternal};
    if (!end.exit) {
        if (end.stopped && end.endedByStop) {
            // A stop passed on after its result line (the refusal ends with the transfer) ended
            // a worker whose word was already whole.
            if (end.result && ExitCodeOf(end.result->outcome) == end.result->exit)
                return {end.result->outcome, end.result->exit};
            if (!end.confirmed)
                return {Outcome::Stopped, ExitCodeOf(Outcome::Stopped)};
        }
        return crashed;
    }
    if (!end.result)
        return crashed;
    const int exit = *end.exit;
    if (end.result->exit != exit || ExitCodeOf(end.result->outcome) != exit)
        return crashed;
    return {end.result->outcome, exit};
}

} // namespace

Verdict JudgeWorker(const WorkerEnd& end) {
    Verdict verdict = JudgeOutcome(end);
    // Whoever looks after the printer next must know whether to switch it off and on, also
    // when the worker's word does not count.
    if (end.result)
        verdict.printer = end.result->printerState;
    else
        verdict.printer = end.confirmed ? PrinterState::Maybe : PrinterState::Normal;
    return verdict;
}

std::vector<std::string> TraceFilesFor(const std::string& trace,
                                       const std::vector<std::string>& ports) {
    // A folder ends at '/' or, as Windows writes it, at '\\'.
    const auto slash = trace.find_last_of("/\\");
    const auto dot = trace.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && dot != 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? trace.substr(0, dot) : trace;
    const std::string extension = hasExtension ? trace.substr(dot) : std::string();
    std::set<std::string> taken;
    std::vector<std::string> files;
    for (const std::string& port : ports) {
        std::string tag;
        for (const char c : port)
            tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        // Two ports whose names differ only where '_' stands: the later one gets a number.
        std::string unique = tag;
        for (int n = 2; taken.count(unique); ++n)
            unique = tag + "-" + std::to_string(n);
        taken.insert(unique);
        files.push_back(stem + "." + unique + extension);
    }
    return files;
}

int RunFleet(const Options& options) {
    if (std::string why; !platform::OwnProgramHeld(why)) {
        std::fprintf(stderr, "%s\n", Say(Text::FleetCannotStart, {why}).c_str());
        return kExitInternal;
    }
    platform::PassStopsOn();
    const bool terminal = !options.json && platform::IsTerminal(1);
    Board board(options.json, terminal);

    std::vector<std::string> portList = options.ports;
    if (options.all)
        portList = ports::PortNameList();

    if (options.command == Command::Update && options.all) {
        // The inventory first: only the ports where a supported printer answers get a worker.
        Options quiet = options;
        quiet.trace.clear();
        Board silent(false, false, true);
        const std::vector<Worker> found = RunWorkers(quiet, portList, Command::Probe, silent);
        portList.clear();
        for (const Worker& w : found)
            if (Succeeded(w.verdict->outcome, Command::Probe))
                portList.push_back(w.port);
        if (portList.empty()) {
            if (options.json)
                PrintLine(Json(SummaryEvent{options.command, kExitNoPrinter, {}}));
            else
                PrintLine(Say(Text::FleetNoneFound));
            return kExitNoPrinter;
        }
    }

    const std::vector<Worker> workers = RunWorkers(options, portList, options.command, board);
    int exit = kExitOk;
    bool anyFound = false;
    for (const Worker& w : workers) {
        if (Succeeded(w.verdict->outcome, options.command))
            anyFound = true;
        else
            exit = std::max(exit, w.verdict->exit == kExitOk ? kExitInternal : w.verdict->exit);
    }
    if (options.command == Command::Probe)
        exit = anyFound ? kExitOk : kExitNoPrinter;
    ShowSummary(workers, Summarize(workers, options.command, exit), options.json);
    return exit;
}

#include "cli/Fleet.h"

#include "cli/Output.h"
#include "ports/PortNames.h"
#include "update/UpdateProcedure.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <variant>

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBarWidth = 20;                                 // characters of each printer's bar
constexpr auto kRedrawEvery = std::chrono::milliseconds(200); // terminal refresh, at most

// The stops passed on to the workers, and the dispositions a worker starts with.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kInherited[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN};

int g_self = -1;     // the running program, O_PATH
int g_selfErrno = 0; // why it could not be held
bool g_ignoredAtStart[NSIG] = {};

// The workers' pids, for the stop handler: written with the stops blocked, read in the handler.
constexpr std::size_t kMaxWorkers = 4096;
std::atomic<pid_t> g_pids[kMaxWorkers];
std::atomic<std::size_t> g_pidCount{0};
volatile std::sig_atomic_t g_stop = 0;

extern "C" void PassStopOn(int signal) {
    const int saved = errno;
    g_stop = 1;
    const std::size_t n = g_pidCount.load();
    for (std::size_t i = 0; i < n; ++i)
        if (const pid_t pid = g_pids[i].load(); pid > 0)
            ::kill(pid, signal);
    errno = saved;
}

// A stop decided here (the reader of stdout went away): passed on as SIGTERM would be.
void StopWorkers() {
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : kPassedOn)
        sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    PassStopOn(SIGTERM);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
}

struct Worker {
    std::string port;
    std::string trace; // its --trace file, or ""
    pid_t pid = -1;
    std::size_t slot = 0; // in g_pids
    int out = -1;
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
    SteadyClock::time_point start;
    SteadyClock::time_point stop;
};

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

// How far MarkInheritedCloseOnExec looks without close_range: no descriptor is numbered at or
// above the hard limit, and the cap keeps a huge limit from costing seconds per worker.
int DescriptorLimit() {
    constexpr rlim_t kCap = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return static_cast<int>(kCap);
    return static_cast<int>(std::clamp<rlim_t>(limit.rlim_max, STDERR_FILENO + 1, kCap));
}

// In a child between fork and exec, so async-signal-safe calls only: every descriptor above
// stderr closes at the exec. close_range does it in one call; a kernel without it (ENOSYS) or
// without its CLOEXEC flag (EINVAL) gets each number below `limit` marked in turn.
void MarkInheritedCloseOnExec(int limit) {
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // EBADF for the unused numbers
}

// Starts `w` from the program held at start-up. Returns 0 or the errno of what failed.
int Spawn(Worker& w, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int descriptorLimit = DescriptorLimit();
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return errno;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int errnum = errno;
        ::close(out[0]);
        ::close(out[1]);
        return errnum;
    }
    // A stop arriving between fork() and the pid's record would miss this worker.
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : kPassedOn)
        sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    w.start = SteadyClock::now();
    w.pid = g_stop ? -1 : ::fork();
    const int forkErrno = g_stop ? EINTR : errno;
    if (w.pid == 0) {
        for (int s : kInherited)
            ::signal(s, g_ignoredAtStart[s] ? SIG_IGN : SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, STDIN_FILENO);
        // Nothing else goes with it: not the parent's own files, nor what its caller left open.
        MarkInheritedCloseOnExec(descriptorLimit);
        ::execveat(g_self, "", argv.data(), environ, AT_EMPTY_PATH);
        ::_exit(127);
    }
    if (w.pid > 0) {
        w.slot = g_pidCount.load();
        g_pids[w.slot].store(w.pid);
        g_pidCount.store(w.slot + 1);
    }
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    if (w.pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return forkErrno;
    }
    w.out = out[0];
    w.err = err[0];
    return 0;
}

// Writes a line to stdout; a reader that went away stops the workers not yet confirmed.
void PrintLine(const std::string& line) {
    WriteStdout(line + "\n");
    if (StdoutWriteError() == EPIPE && !g_stop)
        StopWorkers();
}

// The parent's view: live lines, then the summary.
class Board {
public:
    // A quiet board shows nothing: the inventory that `update --all` runs first.
    Board(bool json, bool terminal, bool quiet = false)
        : m_json(json), m_terminal(terminal), m_quiet(quiet) {}

    // One line from a worker's stdout.
    void Line(Worker& w, const std::string& line) {
        const std::optional<Event> event = ParseEvent(line);
        if (!event)
            return; // a worker prints nothing else on stdout; a torn line is not an event
        if (m_json && !m_quiet)
            PrintLine(line); // already carries the port
        const std::string said = std::visit([&](const auto& e) { return Take(w, e); }, *event);
        if (!m_json && !m_terminal && !m_quiet && !said.empty())
            PrintLine(w.port + ": " + said);
    }

    void Redraw(const std::vector<Worker>& workers, bool force) {
        if (m_json || !m_terminal || m_quiet)
            return;
        const auto now = SteadyClock::now();
        if (!force && now - m_lastDraw < kRedrawEvery)
            return;
        m_lastDraw = now;
        std::string text;
        if (m_drawn > 0)
            text += "\x1b[" + std::to_string(m_drawn) + "F"; // back to the first line
        for (const Worker& w : workers) {
            std::string bar;
            if (w.total > 0) {
                const int filled = static_cast<int>(std::uint64_t{w.done} * kBarWidth / w.total);
                bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                      std::to_string(w.done) + "/" + std::to_string(w.total) + " ";
            }
            char line[512];
            std::snprintf(line, sizeof line, "\x1b[2K%-10s %-9s %s%s\n", w.port.c_str(),
                          w.version.empty() ? "-" : w.version.c_str(), bar.c_str(),
                          w.state.substr(0, 60).c_str());
            text += line;
        }
        m_drawn = static_cast<int>(workers.size());
        WriteStdout(text);
    }

    bool quiet() const { return m_quiet; }

private:
    std::string Take(Worker& w, const DetectedEvent& e) {
        w.versionText = e.version;
        w.version = Printable(e.version); // shown on a terminal
        w.state = "encontrada";
        return "impressora encontrada, versão " + w.version;
    }
    std::string Take(Worker& w, const BoxEvent& e) {
        w.state = e.text;
        if (e.box == static_cast<int>(UpdateBox::Confirm) && e.answer == true)
            w.end.confirmed = true;
        std::string said = e.caption + ": " + e.text;
        if (e.answer)
            said += *e.answer ? " sim" : " não";
        return said;
    }
    std::string Take(Worker& w, const ProgressEvent& e) {
        w.done = e.done;
        w.total = e.total;
        w.state = "atualizando";
        const int tenth = w.total > 0 ? static_cast<int>(std::uint64_t{w.done} * 10 / w.total) : 10;
        if (tenth == w.lastTenth)
            return {};
        w.lastTenth = tenth;
        return "progresso: " + std::to_string(tenth * 10) + "% (" + std::to_string(w.done) + "/" +
               std::to_string(w.total) + " blocos)";
    }
    std::string Take(Worker& w, const ResultEvent& e) {
        w.end.result = e;
        w.state = std::string(OutcomeName(e.outcome));
        return "resultado: " + w.state;
    }

    bool m_json;
    bool m_terminal;
    bool m_quiet;
    int m_drawn = 0;
    SteadyClock::time_point m_lastDraw{};
};

void Reap(Worker& w) {
    // Waited for without reaping it first: a zombie's pid is still its own, so a stop that comes
    // meanwhile may signal it. Reaping frees the pid for reuse, so the reaping and the clearing
    // of its slot happen with the stops blocked: the handler never signals a stranger.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int s : kPassedOn)
        sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, &old);
    int status = 0;
    rusage usage{};
    while (::wait4(w.pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    g_pids[w.slot].store(0);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    w.maxRssKb = usage.ru_maxrss;
    w.end.status = status;
    w.end.stopped = g_stop != 0;
    w.verdict = JudgeWorker(w.end);
    if (w.verdict->outcome == Outcome::Crashed) {
        if (WIFSIGNALED(status))
            w.state = "crashed (signal " + std::to_string(WTERMSIG(status)) + ")";
        else if (!w.end.result)
            w.state = "sem resultado (saída " + std::to_string(WEXITSTATUS(status)) + ")";
        else
            w.state = "crashed (saída " + std::to_string(WEXITSTATUS(status)) + " após " +
                      std::string(OutcomeName(w.end.result->outcome)) + ")";
    } else if (w.verdict->outcome == Outcome::Stopped) {
        w.state = std::string(OutcomeName(Outcome::Stopped));
    }
}

// Reads what the workers write until every one has ended.
void Supervise(std::vector<Worker>& workers, Board& board) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owner; // worker, is stdout
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].out >= 0) {
                fds.push_back({workers[i].out, POLLIN, 0});
                owner.push_back({i, true});
            }
            if (workers[i].err >= 0) {
                fds.push_back({workers[i].err, POLLIN, 0});
                owner.push_back({i, false});
            }
        }
        if (fds.empty())
            break;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kRedrawEvery.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
            if (fds[k].revents == 0)
                continue;
            Worker& w = workers[owner[k].first];
            int& fd = owner[k].second ? w.out : w.err;
            char buf[8192];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                if (w.out < 0 && w.err < 0)
                    w.stop = SteadyClock::now(); // its streams end as it exits
                continue;
            }
            if (!owner[k].second) {
                w.errText.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            w.outPending.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = w.outPending.find('\n')) != std::string::npos;) {
                const std::string line = w.outPending.substr(0, nl);
                w.outPending.erase(0, nl + 1);
                board.Line(w, line);
            }
        }
        board.Redraw(workers, false);
    }
    for (Worker& w : workers)
        Reap(w);
    board.Redraw(workers, true);
}

// Ends `w` without a worker, as `outcome` says.
void EndUnstarted(Worker& w, Verdict verdict, std::string state) {
    w.start = w.stop = SteadyClock::now();
    w.verdict = verdict;
    w.state = std::move(state);
}

std::vector<Worker> RunWorkers(const Options& o, const std::vector<std::string>& ports,
                               Command command, Board& board) {
    const std::vector<std::string> traces =
        o.trace.empty() ? std::vector<std::string>(ports.size()) : TraceFilesFor(o.trace, ports);
    std::vector<Worker> workers(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        Worker& w = workers[i];
        w.port = ports[i];
        w.trace = traces[i];
        if (!ports::HasDevice(ports[i])) {
            // Nothing to probe: said at once, with no worker.
            ResultEvent none;
            none.command = command;
            none.port = ports[i];
            none.outcome = Outcome::NoDevice;
            none.detail = "no device for this port";
            none.exit = OutcomeExit(none.outcome);
            board.Line(w, Json(none));
            EndUnstarted(w, {none.outcome, none.exit}, std::string(OutcomeName(none.outcome)));
            continue;
        }
        if (g_stop) {
            EndUnstarted(w, {Outcome::Stopped, OutcomeExit(Outcome::Stopped)},
                         std::string(OutcomeName(Outcome::Stopped)));
            continue;
        }
        if (g_pidCount.load() >= kMaxWorkers) {
            EndUnstarted(w, {Outcome::Crashed, kExitInternal}, "not started: too many ports");
            continue;
        }
        if (const int errnum = Spawn(w, WorkerArgs(o, w, command)); errnum != 0)
            EndUnstarted(w, {Outcome::Crashed, kExitInternal},
                         std::string("not started: ") + std::strerror(errnum));
    }
    std::vector<Worker> running;
    std::vector<Worker> unstarted;
    for (Worker& w : workers)
        (w.pid > 0 ? running : unstarted).push_back(std::move(w));
    Supervise(running, board);
    running.insert(running.end(), std::make_move_iterator(unstarted.begin()),
                   std::make_move_iterator(unstarted.end()));
    std::sort(running.begin(), running.end(), [&](const Worker& a, const Worker& b) {
        return std::find(ports.begin(), ports.end(), a.port) <
               std::find(ports.begin(), ports.end(), b.port);
    });
    return running;
}

double Seconds(const Worker& w) {
    return std::chrono::duration<double>(w.stop - w.start).count();
}

SummaryEvent Summarize(const std::vector<Worker>& workers, Command command, int exit) {
    SummaryEvent summary{command, exit, {}};
    for (const Worker& w : workers)
        summary.printers.push_back({w.port, w.verdict->outcome, w.verdict->exit, w.versionText,
                                    w.end.result ? w.end.result->errorCode : -1, Seconds(w),
                                    w.maxRssKb});
    return summary;
}

void ShowSummary(const std::vector<Worker>& workers, const SummaryEvent& summary, bool json) {
    if (json) {
        PrintLine(Json(summary));
        return;
    }
    PrintLine("");
    char head[128];
    // "ã" takes two bytes and one column: one byte more keeps the columns under each other.
    std::snprintf(head, sizeof head, "%-28s %-13s %-16s %8s", "porta", "versão antes", "resultado",
                  "tempo");
    PrintLine(head);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const Worker& w = workers[i];
        const SummaryRow& row = summary.printers[i];
        std::string outcome =
            row.outcome == Outcome::Crashed ? w.state : std::string(OutcomeName(row.outcome));
        if (row.errorCode >= 0)
            outcome += " [" + std::to_string(row.errorCode) + "]";
        char line[512];
        std::snprintf(line, sizeof line, "%-28s %-12s %-16s %6.1f s", w.port.c_str(),
                      w.version.empty() ? "-" : w.version.c_str(), outcome.c_str(), row.seconds);
        PrintLine(line);
        if (Succeeded(row.outcome, summary.command) || row.outcome == Outcome::NoDevice)
            continue; // the outcome says it all
        // Why it failed: the worker's own words (the port-open advice is on its stderr).
        const std::string advice = w.errText.substr(0, w.errText.find('\n'));
        const std::string detail = w.end.result ? w.end.result->detail : std::string();
        if (!advice.empty())
            PrintLine("    " + advice);
        else if (!detail.empty())
            PrintLine("    " + detail);
    }
}

// Passes stops on to the workers; the parent itself stays to collect every outcome. A stop the
// parent was started ignoring stays ignored, here and in the workers.
void TakeOverStops() {
    for (int s : kInherited) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        g_ignoredAtStart[s] = now.sa_handler == SIG_IGN;
    }
    for (int s : kPassedOn) {
        if (g_ignoredAtStart[s])
            continue;
        struct sigaction pass {};
        pass.sa_handler = PassStopOn;
        pass.sa_flags = SA_RESTART;
        sigemptyset(&pass.sa_mask);
        for (int other : kPassedOn)
            sigaddset(&pass.sa_mask, other);
        ::sigaction(s, &pass, nullptr);
    }
    // A terminal's quit reaches the workers itself; a closed stdout is an error, not an end.
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL); // an inherited "ignore" would leave no status to collect
}

} // namespace

void OpenStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() returns the lowest free descriptor: this very one.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void HoldOwnProgram() {
    g_self = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    g_selfErrno = g_self < 0 ? errno : 0;
}

Verdict JudgeWorker(const WorkerEnd& end) {
    const Verdict crashed{Outcome::Crashed, end.confirmed ? kExitTransferError : kExitInternal};
    if (WIFSIGNALED(end.status)) {
        const int signal = WTERMSIG(end.status);
        const bool byStop =
            std::find(std::begin(kPassedOn), std::end(kPassedOn), signal) != std::end(kPassedOn);
        if (!end.confirmed && end.stopped && byStop)
            return {Outcome::Stopped, OutcomeExit(Outcome::Stopped)};
        return crashed;
    }
    if (!WIFEXITED(end.status) || !end.result)
        return crashed;
    const int exit = WEXITSTATUS(end.status);
    if (end.result->exit != exit || OutcomeExit(end.result->outcome) != exit)
        return crashed;
    return {end.result->outcome, exit};
}

std::vector<std::string> TraceFilesFor(const std::string& trace,
                                       const std::vector<std::string>& ports) {
    const auto slash = trace.rfind('/');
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
    if (g_self < 0) {
        std::fprintf(stderr,
                     "atualiza: cannot start a worker per port: /proc/self/exe: %s; give one "
                     "--port per command\n",
                     std::strerror(g_selfErrno));
        return kExitInternal;
    }
    TakeOverStops();
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO);
    Board board(options.json, terminal);

    std::vector<std::string> ports = options.ports;
    if (options.all)
        ports = ports::PortNameList();

    if (options.command == Command::Update && options.all) {
        // The inventory first: only the ports where a supported printer answers get a worker.
        Options quiet = options;
        quiet.trace.clear();
        Board silent(false, false, true);
        const std::vector<Worker> found = RunWorkers(quiet, ports, Command::Probe, silent);
        ports.clear();
        for (const Worker& w : found)
            if (Succeeded(w.verdict->outcome, Command::Probe))
                ports.push_back(w.port);
        if (ports.empty()) {
            if (options.json)
                PrintLine(Json(SummaryEvent{options.command, kExitNoPrinter, {}}));
            else
                PrintLine("nenhuma impressora suportada encontrada em COM1..COM8");
            return kExitNoPrinter;
        }
    }

    const std::vector<Worker> workers = RunWorkers(options, ports, options.command, board);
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

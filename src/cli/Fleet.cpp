#include "cli/Fleet.h"

#include "cli/Output.h"
#include "ports/PortNames.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kBarWidth = 20;                                 // characters of each printer's bar
constexpr auto kRedrawEvery = std::chrono::milliseconds(200); // terminal refresh, at most

struct Worker {
    std::string port;
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string outPending; // a line not yet complete
    std::string errText;
    // What its events said so far.
    std::string versionText; // as the printer reported it (UTF-8)
    std::string version;     // the same, safe for a terminal
    std::string state = "iniciando";
    int done = 0;
    int total = 0;
    int lastTenth = -1;
    bool confirmed = false; // answered yes to the confirmation: the printer may be switched
    bool resulted = false;
    QJsonObject result;
    // How it ended.
    bool ended = false;
    int exit = -1;
    long maxRssKb = 0;
    SteadyClock::time_point start;
    SteadyClock::time_point stop;
};

std::string SelfPath() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("atualiza");
}

std::vector<std::string> WorkerArgs(const Options& o, const std::string& port, Command command) {
    std::vector<std::string> args{command == Command::Probe ? "probe" : "update",
                                  "--port",
                                  port,
                                  "--json",
                                  "--wait",
                                  std::to_string(o.wait.count())};
    if (command == Command::Update) {
        args.push_back("--yes");
        if (o.reinstall)
            args.push_back("--reinstall");
    }
    if (!o.trace.empty()) {
        args.push_back("--trace");
        args.push_back(TraceFileFor(o.trace, port));
    }
    return args;
}

bool Spawn(Worker& w, const std::string& self, const std::vector<std::string>& args) {
    std::vector<std::string> words{self};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return false;
    }
    w.start = SteadyClock::now();
    w.pid = ::fork();
    if (w.pid == 0) {
        // The parent ignores stops; a worker decides for itself (a transfer refuses them).
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN})
            ::signal(signal, SIG_DFL);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (w.pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    w.out = out[0];
    w.err = err[0];
    return true;
}

std::string Text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

// The parent's view: live lines, then the summary.
class Board {
public:
    // A quiet board shows nothing: the inventory that `update --all` runs first.
    Board(bool json, bool terminal, bool quiet = false)
        : m_json(json), m_terminal(terminal), m_quiet(quiet) {}

    // One line from a worker's stdout.
    void Event(Worker& w, const std::string& line) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return; // a worker prints nothing else on stdout; a torn line is not an event
        if (m_json && !m_quiet)
            Print(line); // already carries the port
        const QJsonObject e = doc.object();
        const std::string kind = Text(e, "event");
        std::string said;
        if (kind == "detected") {
            w.versionText = Text(e, "version");
            w.version = Printable(w.versionText); // shown on a terminal
            w.state = "encontrada";
            said = "impressora encontrada, versão " + w.version;
        } else if (kind == "box") {
            w.state = OneLine(Text(e, "text"));
            said = Text(e, "caption") + ": " + w.state;
            if (e.contains("answer"))
                said += e.value("answer").toString() == "yes" ? " sim" : " não";
            if (e.value("box").toInt() == 3 && e.value("answer").toString() == "yes")
                w.confirmed = true;
        } else if (kind == "progress") {
            w.done = e.value("done").toInt();
            w.total = e.value("total").toInt();
            w.state = "atualizando";
            const int tenth = w.total > 0 ? w.done * 10 / w.total : 10;
            if (tenth != w.lastTenth) {
                w.lastTenth = tenth;
                said = "progresso: " + std::to_string(tenth * 10) + "% (" + std::to_string(w.done) +
                       "/" + std::to_string(w.total) + " blocos)";
            }
        } else if (kind == "result") {
            w.resulted = true;
            w.result = e;
            w.state = Text(e, "outcome");
            said = "resultado: " + w.state;
        }
        if (!m_json && !m_terminal && !m_quiet && !said.empty())
            Print(w.port + ": " + said);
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
                const int filled = w.done * kBarWidth / w.total;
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
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }

    void Print(const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    bool m_json;
    bool m_terminal;
    bool m_quiet;
    int m_drawn = 0;
    SteadyClock::time_point m_lastDraw{};
};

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
                board.Event(w, line);
            }
        }
        board.Redraw(workers, false);
    }
    for (Worker& w : workers) {
        int status = 0;
        rusage usage{};
        while (::wait4(w.pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        w.ended = true;
        w.maxRssKb = usage.ru_maxrss;
        if (WIFEXITED(status) && WEXITSTATUS(status) <= kExitTransferError) {
            w.exit = WEXITSTATUS(status);
        } else if (WIFEXITED(status)) {
            w.exit = kExitInternal; // not one of ours: the worker never ran as itself
        } else {
            // Killed after the confirmation, it may have left the printer in update mode or
            // half written: as grave as a failed transfer.
            w.exit = w.confirmed ? kExitTransferError : kExitInternal;
            w.state = "crashed (signal " +
                      std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ")";
        }
        if (!w.resulted && WIFEXITED(status))
            w.state = "sem resultado (saída " + std::to_string(w.exit) + ")";
    }
    board.Redraw(workers, true);
}

std::vector<std::string> AllPorts() {
    std::vector<std::string> ports;
    for (int n = platform::kFirstPortNumber; n <= platform::kLastPortNumber; ++n)
        ports.push_back("COM" + std::to_string(n));
    return ports;
}

// A COMn with neither a setting nor a device gets no worker.
bool HasDevice(const std::string& port) {
    return port.rfind("COM", 0) != 0 || !platform::ResolvePortName(port).empty();
}

std::vector<Worker> RunWorkers(const Options& o, const std::vector<std::string>& ports,
                               Command command, Board& board) {
    const std::string self = SelfPath();
    std::vector<Worker> workers(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        workers[i].port = ports[i];
        if (!HasDevice(ports[i])) {
            // Nothing to probe: said at once, with no worker.
            workers[i].start = workers[i].stop = SteadyClock::now();
            workers[i].ended = true;
            workers[i].exit = kExitNoPrinter;
            Result none;
            none.command = command == Command::Probe ? "probe" : "update";
            none.port = ports[i];
            none.outcome = "no-device";
            none.detail = "no device for this port";
            none.exit = kExitNoPrinter;
            board.Event(workers[i], ResultJson(none, "0.0"));
            continue;
        }
        if (!Spawn(workers[i], self, WorkerArgs(o, ports[i], command))) {
            workers[i].start = workers[i].stop = SteadyClock::now();
            workers[i].ended = true;
            workers[i].exit = kExitInternal;
            workers[i].state = std::string("not started: ") + std::strerror(errno);
        }
    }
    std::vector<Worker> running;
    std::vector<Worker> failed;
    for (Worker& w : workers)
        (w.pid > 0 ? running : failed).push_back(std::move(w));
    Supervise(running, board);
    running.insert(running.end(), failed.begin(), failed.end());
    std::sort(running.begin(), running.end(), [&](const Worker& a, const Worker& b) {
        return std::find(ports.begin(), ports.end(), a.port) <
               std::find(ports.begin(), ports.end(), b.port);
    });
    return running;
}

bool Succeeded(const Worker& w, Command command);

double Seconds(const Worker& w) {
    return std::chrono::duration<double>(w.stop - w.start).count();
}

void Summary(const std::vector<Worker>& workers, Command command, bool json, int exit,
             Board& board) {
    if (json) {
        std::string line = "{\"event\":\"summary\",\"command\":" +
                           JsonString(command == Command::Probe ? "probe" : "update") +
                           ",\"exit\":" + std::to_string(exit) + ",\"printers\":[";
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const Worker& w = workers[i];
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", Seconds(w));
            line +=
                (i ? "," : "") + std::string("{\"port\":") + JsonString(w.port) +
                ",\"outcome\":" + JsonString(w.resulted ? Text(w.result, "outcome") : "crashed") +
                ",\"exit\":" + std::to_string(w.exit) +
                ",\"version_before\":" + JsonString(w.versionText) + ",\"error_code\":" +
                (w.resulted && !w.result.value("error_code").isNull()
                     ? std::to_string(w.result.value("error_code").toInt())
                     : std::string("null")) +
                ",\"seconds\":" + seconds + ",\"max_rss_kb\":" + std::to_string(w.maxRssKb) + "}";
        }
        board.Print(line + "]}");
        return;
    }
    board.Print("");
    char head[128];
    // "ã" takes two bytes and one column: one byte more keeps the columns under each other.
    std::snprintf(head, sizeof head, "%-28s %-13s %-16s %8s", "porta", "versão antes", "resultado",
                  "tempo");
    board.Print(head);
    for (const Worker& w : workers) {
        std::string outcome = w.resulted ? Text(w.result, "outcome") : w.state;
        if (w.resulted && !w.result.value("error_code").isNull())
            outcome += " [" + std::to_string(w.result.value("error_code").toInt()) + "]";
        char row[512];
        std::snprintf(row, sizeof row, "%-28s %-12s %-16s %6.1f s", w.port.c_str(),
                      w.version.empty() ? "-" : w.version.c_str(), outcome.c_str(), Seconds(w));
        board.Print(row);
        // Why it failed: the worker's own words (the port-open advice is on its stderr).
        const std::string detail = w.resulted ? Text(w.result, "detail") : std::string();
        const std::string advice = w.errText.substr(0, w.errText.find('\n'));
        if (w.resulted && Text(w.result, "outcome") == "no-device")
            continue; // the outcome says it all
        if (!Succeeded(w, command) && !advice.empty())
            board.Print("    " + advice);
        else if (!Succeeded(w, command) && !detail.empty())
            board.Print("    " + detail);
    }
}

bool Succeeded(const Worker& w, Command command) {
    if (!w.resulted)
        return false;
    const std::string outcome = Text(w.result, "outcome");
    if (command == Command::Probe)
        return outcome == "found";
    return outcome == "updated" || outcome == "already-current";
}

} // namespace

std::string TraceFileFor(const std::string& trace, const std::string& port) {
    std::string tag;
    for (const char c : port)
        tag += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    const auto slash = trace.rfind('/');
    const auto dot = trace.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0)
        return trace + "." + tag;
    return trace.substr(0, dot) + "." + tag + trace.substr(dot);
}

int RunFleet(const Options& options) {
    // The workers decide about stops themselves (a transfer refuses them); the parent stays to
    // collect every outcome, and a vanished terminal only loses lines.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signal, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL); // an inherited "ignore" would leave no status to collect
    const bool terminal = !options.json && ::isatty(STDOUT_FILENO);
    Board board(options.json, terminal);

    std::vector<std::string> ports = options.ports;
    if (options.all)
        ports = AllPorts();
    if (ports.empty()) {
        if (options.json)
            board.Print("{\"event\":\"summary\",\"command\":" +
                        JsonString(options.command == Command::Probe ? "probe" : "update") +
                        ",\"exit\":3,\"printers\":[]}");
        else
            std::fprintf(stderr, "atualiza: no port COM1..COM8 has a device\n");
        return kExitNoPrinter;
    }

    if (options.command == Command::Update && options.all) {
        // The inventory first: only the ports where a supported printer answers get a worker.
        Options quiet = options;
        quiet.trace.clear();
        Board silent(false, false, true);
        std::vector<Worker> found = RunWorkers(quiet, ports, Command::Probe, silent);
        ports.clear();
        for (const Worker& w : found)
            if (Succeeded(w, Command::Probe))
                ports.push_back(w.port);
        if (ports.empty()) {
            if (options.json)
                board.Print("{\"event\":\"summary\",\"command\":\"update\",\"exit\":3,"
                            "\"printers\":[]}");
            else
                board.Print("nenhuma impressora suportada encontrada em COM1..COM8");
            return kExitNoPrinter;
        }
    }

    std::vector<Worker> workers = RunWorkers(options, ports, options.command, board);
    int exit = kExitOk;
    bool anyFound = false;
    for (const Worker& w : workers) {
        if (Succeeded(w, options.command)) {
            anyFound = true;
            continue;
        }
        if (options.command == Command::Update)
            exit = std::max(exit, w.exit == kExitOk ? kExitInternal : w.exit);
    }
    if (options.command == Command::Probe)
        exit = anyFound ? kExitOk : kExitNoPrinter;
    Summary(workers, options.command, options.json, exit, board);
    return exit;
}

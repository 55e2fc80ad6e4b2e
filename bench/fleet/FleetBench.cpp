// Several printers at once, against atualiza-sim instances: how much longer 8 and 16 concurrent
// updates take than one alone, the same for `probe --all`, the peak CPU of the whole run, and
// the peak memory of one worker next to the window's. A program to run by hand, not a test.
#include "SimReport.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// This path goes to execv and execl, which do not search PATH, so it must name the program file
// itself.
const std::string kTool = ATUALIZA_TOOL_BINARY;
constexpr auto kSample = 250ms; // CPU sampling period

// CPU time used so far by one process, user plus system, in clock ticks. A process that has gone
// gives an empty text without a bracket and so -1, which RunTool skips instead of taking it for
// zero.
long Ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The second field is the program name in brackets and may itself hold spaces or brackets, so
    // splitting by words is reliable only after the last closing one.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // The text now starts at field 3 of the stat line, the process state, so the counter starts at
    // 3 to keep the kernel's own numbering: 14 is utime and 15 is stime.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return utime + stime;
}

// Direct children started by the main thread of the process, since the kernel keeps this list per
// thread. When the list cannot be opened the result is empty, and RunTool then counts the tool
// alone.
std::vector<pid_t> Children(pid_t pid) {
    std::vector<pid_t> kids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t k; in >> k;)
        kids.push_back(k);
    return kids;
}

// The key carries its colon, as in "VmHWM:". The number conversion skips the blanks after it and
// stops before the unit. A missing line gives 0.
long StatusKib(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::strlen(key)));
    return 0;
}

struct Run {
    double seconds = 0;
    // Can pass 100 when several processes run at once: two cores kept busy read as 200.
    double peakCpu = 0; // percent of one core, the tool and its workers together
    // Stays -1 when the pipe could not be made, and is also -1 when a signal ended the tool.
    int exit = -1;
    std::string out;
};

// Runs the tool to its end, sampling the CPU of it and its workers.
Run RunTool(const std::vector<std::string>& args) {
    std::vector<std::string> words{kTool};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, so that vector must not change from here to
    // the exec. Building the list before the fork leaves the child nothing but system calls to
    // make.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int out[2];
    // Close-on-exec drops both pipe ends in the new program, while the copy that dup2 puts on
    // stdout stays open. Without it the tool would hold a spare write end.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    const auto start = SteadyClock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    Run run;
    // Ended workers stay in this map. If they were dropped, the total would fall when one exits
    // and the next difference would come out too small or negative.
    std::map<pid_t, long> last; // ticks seen per process
    long lastTotal = 0;
    auto lastAt = start;
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // Waits for output or for one sampling period, whichever comes first. Reading as output
        // arrives also keeps the tool from blocking on a full pipe.
        if (::poll(&p, 1, static_cast<int>(kSample.count())) > 0) {
            char buf[8192];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            run.out.append(buf, static_cast<std::size_t>(n));
        }
        const auto now = SteadyClock::now();
        // Output can wake the loop much sooner than the period. A load taken over a few
        // milliseconds would be mostly tick rounding, so samples are at least 250 ms apart.
        if (now - lastAt < kSample)
            continue;
        // The tool and its workers: a worker that has ended keeps its last count.
        for (pid_t q : std::vector<pid_t>{pid})
            if (long t = Ticks(q); t >= 0)
                last[q] = t;
        for (pid_t kid : Children(pid))
            if (long t = Ticks(kid); t >= 0)
                last[kid] = t;
        long total = 0;
        for (const auto& [q, t] : last)
            total += t;
        const double secs = std::chrono::duration<double>(now - lastAt).count();
        // Ticks become seconds, then a share of the elapsed time. With 100 ticks a second, 50 new
        // ticks in 0.25 s are 0.5 s of work, which gives 200 percent.
        run.peakCpu = std::max(run.peakCpu, (total - lastTotal) / hz / secs * 100.0);
        lastTotal = total;
        lastAt = now;
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    return run;
}

// Picks the closing event out of the tool's line-by-line JSON. A line that does not parse becomes
// an empty object and matches neither name; a later match replaces an earlier one. Without a match
// the result is empty, and MaxWorkerRss then gives 0.
QJsonObject Summary(const std::string& out) {
    QJsonObject last;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (e.value("event") == "summary" || e.value("event") == "result")
            last = e;
    }
    return last;
}

// Starts n emulators, which run for as long as the returned vector lives, so callers hold it until
// the tool has ended. One that fails to start ends the whole benchmark with exit code 1.
std::vector<std::unique_ptr<SimFixture>> Sims(int n) {
    std::vector<std::unique_ptr<SimFixture>> sims;
    for (int i = 0; i < n; ++i) {
        SimOptions o;
        o.setPortVariables = false;
        o.lifetime = 600s;
        sims.push_back(std::make_unique<SimFixture>(o));
        if (!sims.back()->ok()) {
            std::fprintf(stderr, "emulator %d: %s\n", i, sims.back()->error().c_str());
            std::exit(1);
        }
    }
    return sims;
}

std::vector<std::string> UpdateArgs(const std::vector<std::unique_ptr<SimFixture>>& sims) {
    std::vector<std::string> args{"update", "--yes", "--json"};
    for (const auto& s : sims) {
        args.push_back("--port");
        args.push_back(s->address());
    }
    return args;
}

long MaxWorkerRss(const QJsonObject& summary) {
    long rss = 0;
    for (const auto& p : summary.value("printers").toArray())
        rss = std::max<long>(rss, p.toObject().value("max_rss_kb").toInt());
    return rss;
}

// The window against one emulator, identified and idle, then its peak memory.
long WindowRss() {
    auto sims = Sims(1);
    ::setenv("ATUALIZA_COM1", sims[0]->address().c_str(), 1);
    // The probe runs in main leave these variables pointing at emulators that are gone by now.
    // Emptying them leaves the window with COM1 alone.
    for (int n = 2; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "", 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execl(kTool.c_str(), kTool.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(6s); // start-up, detection, identification
    // Must be read while the window is still running: an ended process no longer shows its memory
    // lines.
    const long hwm = StatusKib(pid, "VmHWM:");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    return hwm;
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::printf("usage: %s [--rounds N]   (each round about 4 minutes)\n", argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    ::setenv("ATUALIZA_TEST_IMAGE", "1", 1); // the emulator takes the built-in test image
    ::unsetenv("DISPLAY");
    ::signal(SIGPIPE, SIG_IGN);
    std::printf("atualiza fleet benchmark: %u cores, %d round(s)\n\n",
                std::thread::hardware_concurrency(), rounds);
    std::printf("%-34s %10s %8s %10s %12s %6s\n", "run", "wall (s)", "ratio", "peak CPU",
                "worker RSS", "exit");

    for (int round = 0; round < rounds; ++round) {
        double alone = 0;
        double peakCpu = 0;
        // The single printer has to come first, because its time is the divisor for the ratios of
        // 8 and 16.
        for (int n : {1, 8, 16}) {
            auto sims = Sims(n);
            const Run r = RunTool(UpdateArgs(sims));
            const QJsonObject summary = Summary(r.out);
            if (n == 1)
                alone = r.seconds;
            peakCpu = std::max(peakCpu, r.peakCpu);
            const long rss = n == 1 ? 0 : MaxWorkerRss(summary);
            char name[64];
            std::snprintf(name, sizeof name, "update, %d printer%s", n, n == 1 ? "" : "s");
            std::printf("%-34s %10.1f %8.3f %9.0f%% %9ld KiB %6d\n", name, r.seconds,
                        r.seconds / alone, r.peakCpu, rss, r.exit);
            std::fflush(stdout);
        }
        {
            // Both probes run against the same eight emulators. The tool finds them through the
            // environment it inherits at the fork, so the variables are set before RunTool.
            auto sims = Sims(8);
            for (int n = 1; n <= 8; ++n)
                ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(),
                         sims[static_cast<std::size_t>(n - 1)]->address().c_str(), 1);
            const Run one = RunTool({"probe", "--port", "COM1", "--json"});
            const Run all = RunTool({"probe", "--all", "--json"});
            std::printf("%-34s %10.1f %8.3f %9.0f%% %12s %6d\n", "probe, 1 port", one.seconds, 1.0,
                        one.peakCpu, "-", one.exit);
            std::printf("%-34s %10.1f %8.3f %9.0f%% %9ld KiB %6d\n", "probe --all, 8 ports",
                        all.seconds, all.seconds / one.seconds, all.peakCpu,
                        MaxWorkerRss(Summary(all.out)), all.exit);
            peakCpu = std::max({peakCpu, one.peakCpu, all.peakCpu});
        }
        std::printf("%-34s %10s %8s %9.0f%%\n", "peak CPU of the whole run", "", "", peakCpu);
        std::printf("%-34s %10s %8s %10s %9ld KiB\n", "window, identified and idle (VmHWM)", "", "",
                    "", WindowRss());
        std::fflush(stdout);
    }
    return 0;
}

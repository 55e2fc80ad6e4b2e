// Whole-system figures of the tool against the atualiza-sim emulator: whole updates beside the
// protocol floor, port changes, idle CPU of the real program, start-up to the first paint, and
// peak memory during an update. Prints a table; not a pass/fail test.
#include "HostileServer.h"
#include "Peers.h"
#include "SimReport.h"

#include "WindowChild.h"
#include "detection/PrinterDetection.h"
#include "firmware/FirmwareImage.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "protocol/Frames.h"
#include "window/MainWindow.h"
#include "window/Program.h"

#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QJsonArray>
#include <QPushButton>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this. Spawn reads it to copy the current environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kSimLatency = 5ms;             // the emulator's own answer time, set explicitly
constexpr std::chrono::seconds kSimLife{400}; // emulator safety net; a 57600 update takes ~80 s
// Largest accepted quotient of measured time and the floor computed in BenchUpdate, so one percent
// above that floor still passes.
constexpr double kRatioTarget = 1.01;
constexpr auto kPortChangeTarget = 250ms;
constexpr double kCpuTargetPercent = 0.5;
constexpr auto kStartupTarget = 400ms;
constexpr auto kIdleSettle = 1s; // after identification: the status timer stops on its next tick
constexpr auto kIdentifyLimit = 20s;
constexpr std::uint32_t kBitsPerByte = 10;  // start + 8 data + stop
constexpr std::uint32_t kDetectBaud = 9600; // the window opens the first port at this speed

// Compared for equality with the message box text in RunUpdate. If the program's wording changes
// by even one character, the update counts as failed although it went through.
const QString kSuccess = "Arquivo transferido com sucesso!\n\nDesligue e ligue a impressora "
                         "para que a\natualização seja finalizada!";

// --- rows ----------------------------------------------------------------------------------

struct Row {
    std::string figure;
    std::string value;
    std::string target;
    std::string verdict; // "met", "MISSED by ...", or empty when there is no target
};

// Each benchmark appends here as it goes, and PrintTable writes the lot at the end, so the table
// follows the order of the calls in main.
std::vector<Row> g_rows;
std::vector<std::string> g_notes;

// Each argument is a double, so the format may hold floating-point conversions only, even for
// counts. Arguments the format does not use are ignored, and text beyond 159 characters is cut.
std::string Format(const char* format, double a, double b = 0, double c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

void Note(std::string text) {
    g_notes.push_back(std::move(text));
}

// Smaller is better for every figure here.
std::string Missed(double value, double target, const char* unit, double scale = 1) {
    // A value equal to the target still passes.
    if (value <= target)
        return "met";
    char text[96];
    // The scale changes the absolute part and leaves the percentage alone. For 300 against a
    // target of 250 with unit ms and scale 1, the text reads "MISSED by 50 ms (+20.0 %)".
    std::snprintf(text, sizeof text, "MISSED by %.3g %s (+%.1f %%)", (value - target) * scale, unit,
                  (value / target - 1) * 100);
    return text;
}

// Sorts its own copy, so the caller's samples keep their order. With an even count it takes the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives 0.
double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Max(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// --- processes and /proc -------------------------------------------------------------------

std::string ReadText(const std::string& path) {
    // Reads up to the end of the file because files under /proc report a size of zero. One that
    // cannot be opened gives an empty string, which the callers treat as a missing value.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A "VmHWM:" style line of /proc/<pid>/status, in kB; -1 when missing.
long StatusKb(pid_t pid, const std::string& key) {
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// utime + stime of the whole process, in clock ticks.
long long CpuTicks(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The program name before this bracket may hold blanks and brackets of its own, so the search
    // runs from the end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // The first word left is field 3 of the stat line. Counting from 3 lets 14 and 15 stand for
    // utime and stime as the kernel numbers them.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Time on a CPU of every thread of the process, in ns (schedstat: finer than the ticks).
long long CpuNanos(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return -1;
    long long total = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // A schedstat line holds several numbers, the first being the time spent on a CPU; the
        // conversion stops at the blank after it. A thread that ends between the listing and this
        // read gives an empty text and adds 0.
        total += std::atoll(ReadText(dir + "/" + e->d_name + "/schedstat").c_str());
    }
    ::closedir(d);
    return total;
}

struct Child {
    pid_t pid = -1;
    // Belongs to the caller once the child has started. ReadAll closes it after reading.
    int out = -1; // its stdout, when captured
};

// fork + exec with the current environment plus `extra` (NAME=VALUE), stderr to /dev/null.
Child Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            bool captureStdout) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its equals sign, so replacing ATUALIZA_COM1 would not also remove a
        // variable such as ATUALIZA_COM10. The inherited entry has to go because with two entries
        // of one name a lookup would normally find the older one first.
        const auto name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) {
                return x.compare(0, name.size(), name) == 0;
            }))
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    // Both lists point into strings owned by argv and env, which stay unchanged until the exec.
    // They are finished before the fork so that the child has only system calls left to do.
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Both ends start as -1, and without capture they are not used. If the pipe cannot be made,
    // the caller gets a Child whose pid is -1.
    int pipeFds[2] = {-1, -1};
    if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(captureStdout ? pipeFds[1] : null, 1);
        ::dup2(null, 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // The parent has to give up its write end. While it stayed open, ReadAll would wait for ever,
    // since end of file comes only when no writer is left.
    if (captureStdout) {
        ::close(pipeFds[1]);
        c.out = pipeFds[0];
    }
    return c;
}

// Blocks until the last writer has closed its end, which normally means that the child has ended.
// Callers therefore read first and wait for the child afterwards; the other way round, a child
// with a full pipe could not finish.
std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

void Reap(pid_t pid, std::chrono::milliseconds grace) {
    // A failed fork leaves -1 here, and kill with -1 would signal each process this user may
    // signal.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto end = SteadyClock::now() + grace;
    while (SteadyClock::now() < end) {
        // Asks without blocking, about every 10 ms, so a child that ends early costs little of the
        // grace time. One that outlasts it is killed, and the last wait then collects it.
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(10ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

std::string Self() {
    char path[4096];
    // The kernel does not terminate the path with a zero, so the string is built from the returned
    // length. On failure the result is empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// On Linux this clock is common to the processes of one machine. RunStartups relies on that when
// it subtracts its own reading from those the child prints.
long long MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               SteadyClock::now().time_since_epoch())
        .count();
}

// Serves the GUI thread's events until `done` holds or `limit` passes.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The condition is tested before the limit, so one that already holds returns true without
    // serving an event, and one that comes true in the last turn still counts. The sleep between
    // turns makes the answer up to about 2 ms late.
    const auto end = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() >= end)
            return false;
        platform::Application.ProcessMessages();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void PumpFor(std::chrono::milliseconds span) {
    PumpUntil([] { return false; }, span);
}

// The extra words go after the fixed ones. The result carries the latency that BenchUpdate also
// uses in its floor, so the emulator and the calculation share one constant.
SimOptions SimWith(std::vector<std::string> more = {}) {
    SimOptions o;
    o.args = {"--latency", std::to_string(kSimLatency.count()), "--quiet"};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.lifetime = kSimLife;
    return o;
}

bool VersionAnswered(const QJsonObject& report) {
    for (const auto& r : report.value("replies").toArray()) {
        const QJsonObject o = r.toObject();
        // A reply without a "sent" entry counts as sent; only an explicit false rules it out.
        if (o.value("frame").toString() == "version" && o.value("sent").toBool(true))
            return true;
    }
    return false;
}

// --- 5. start-up, in a child of our own ------------------------------------------------------

// Child mode: the real entry sequence (ProgramMain) with a watch for the window's first paint.
// Prints the monotonic clock at main(), at the show event and at the first paint, then ends.
int StartupChild(int argc, char** argv) {
    const long long atMain = MonotonicNs();
    long long shown = 0, painted = 0;
    // QApplication keeps a reference to the count, so it must outlive this function's locals. The
    // value 1 hides the child option from Qt and from ProgramMain.
    static int s_argc = 1;
    new QApplication(s_argc, argv); // ProgramMain finds it and keeps it
    (void)argc;
    struct Watch final : QObject {
        long long* shown;
        long long* painted;
        Watch(long long* s, long long* p) : shown(s), painted(p) {}
        bool eventFilter(QObject* obj, QEvent* e) override {
            // Installed on the application, the filter sees the events of its objects in general,
            // so it has to pick out the main window. That pointer is read at each event because
            // the window is created later, inside ProgramMain.
            if (fmMain && obj == fmMain) {
                if (e->type() == QEvent::Show && !*shown)
                    *shown = MonotonicNs();
                if (e->type() == QEvent::Paint && !*painted) {
                    *painted = MonotonicNs();
                    // The zero timer puts the request off until control is back in the event loop,
                    // so the window finishes its first paint before the program is told to end.
                    QTimer::singleShot(0, [] { platform::Application.Terminate(); });
                }
            }
            // The events go on to their receivers; returning true would swallow the very paint
            // that is being timed.
            return false;
        }
    };
    Watch watch(&shown, &painted);
    qApp->installEventFilter(&watch);
    // Message boxes are answered at once, as nobody is there to close one and the parent waits for
    // this child to end.
    platform::SetMessageBoxHook([](const platform::MessageBoxRequest&) { return platform::IDOK; });
    ProgramMain(s_argc, argv);
    // This has to be the child's whole output: RunStartups expects three numbers at its very
    // start. A paint time of 0 tells it that the window was not painted.
    std::printf("%lld %lld %lld\n", atMain, shown, painted);
    return 0;
}

struct Startup {
    std::vector<double> toMain, toShown, toPainted; // ms from fork
};

Startup RunStartups(int runs, const std::vector<std::string>& env) {
    Startup s;
    const std::string self = Self();
    for (int i = 0; i < runs; ++i) {
        // Taken before Spawn, so the figures include copying the environment and the fork itself.
        const long long forked = MonotonicNs();
        Child c = Spawn({self, "--startup-child"}, env, true);
        if (c.pid <= 0)
            continue;
        const std::string out = ReadAll(c.out);
        ::waitpid(c.pid, nullptr, 0);
        long long atMain = 0, shown = 0, painted = 0;
        // A run that crashed, printed something else or was not painted is left out of the
        // samples. The printed n can therefore be smaller than the number of runs asked for.
        if (std::sscanf(out.c_str(), "%lld %lld %lld", &atMain, &shown, &painted) != 3 ||
            painted == 0)
            continue;
        s.toMain.push_back((atMain - forked) / 1e6);
        s.toShown.push_back((shown - forked) / 1e6);
        s.toPainted.push_back((painted - forked) / 1e6);
    }
    return s;
}

void BenchStartup(int runs) {
    std::printf("start-up: %d runs each with the emulator on COM1, no port, eight silent ports\n",
                runs);
    std::fflush(stdout);
    // The order matters: the platform entry sits at index 0, so COM1 is at index 1, which is the
    // entry replaced below for the runs with the emulator. An empty value stands for no port.
    std::vector<std::string> noPorts = {"QT_QPA_PLATFORM=offscreen"};
    for (int n = 1; n <= 8; ++n)
        noPorts.push_back("ATUALIZA_COM" + std::to_string(n) + "=");
    Startup withSim;
    {
        SimFixture sim(SimWith());
        if (sim.ok()) {
            std::vector<std::string> env = noPorts;
            env[1] = "ATUALIZA_COM1=" + sim.address();
            withSim = RunStartups(runs, env);
        }
    }
    const Startup bare = RunStartups(runs, noPorts);
    // Eight network ports whose accept queues are full: each connect hangs until the survey's
    // own limit, which the window must not wait for.
    Startup silent;
    {
        // The servers must live until RunStartups returns, since their listening sockets are what
        // keeps the connects waiting.
        std::vector<std::unique_ptr<HostileServer>> servers;
        std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
        for (int n = 1; n <= 8; ++n) {
            servers.push_back(std::make_unique<HostileServer>(HostileServer::Mode::FullBacklog));
            env.push_back("ATUALIZA_COM" + std::to_string(n) + "=" + servers.back()->address());
        }
        if (servers.back()->ok())
            silent = RunStartups(runs, env);
    }
    // Adds one row and one note for each situation. The verdict rests on the median, so a single
    // slow start does not decide it; the maximum is printed beside it.
    const auto add = [&](const char* what, const Startup& s) {
        if (s.toPainted.empty()) {
            g_rows.push_back({std::string("start -> window painted, ") + what, "no run completed",
                              "<= 0.4 s", ""});
            return;
        }
        const double med = Median(s.toPainted);
        g_rows.push_back({std::string("start -> window painted, ") + what,
                          Format("%.0f ms median, max %.0f (n=%.0f)", med, Max(s.toPainted),
                                 double(s.toPainted.size())),
                          "<= 0.4 s", Missed(med, Millis(kStartupTarget).count(), "ms")});
        Note(std::string("start-up, ") + what + ": fork -> main() " +
             Format("%.0f ms, -> show event %.0f ms, -> first paint %.0f ms (medians)",
                    Median(s.toMain), Median(s.toShown), med));
    };
    add("emulator on COM1", withSim);
    add("no port", bare);
    add("eight ports that never answer", silent);
}

// --- 4. idle CPU of the real program ---------------------------------------------------------

long g_idleHwmKb = -1;

// Measures the tool as a process of its own, so that neither this program nor the emulator adds to
// its CPU time. Both counters are read before and after one long sleep, and the differences are
// divided by the time that really passed.
void BenchIdleCpu(std::chrono::seconds span) {
    std::printf("idle CPU: the real atualiza against the emulator, %lld s\n",
                static_cast<long long>(span.count()));
    std::fflush(stdout);
    SimFixture sim(SimWith());
    if (!sim.ok()) {
        g_rows.push_back({"CPU, printer identified, idle", "emulator: " + sim.error(), "", ""});
        return;
    }
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    for (int n = 1; n <= 8; ++n)
        env.push_back("ATUALIZA_COM" + std::to_string(n) + "=" + (n == 1 ? sim.address() : ""));
    Child tool = Spawn({ATUALIZA_TOOL_BINARY}, env, false);
    // The emulator's report shows when the printer has been identified, so the window need not be
    // asked. On a timeout the tool is stopped and the figure is dropped, because a window still
    // searching is not idle.
    const QJsonObject report = sim.waitForReport(VersionAnswered, kIdentifyLimit);
    if (!VersionAnswered(report)) {
        Reap(tool.pid, 2s);
        g_rows.push_back({"CPU, printer identified, idle", "not identified in time", "", ""});
        return;
    }
    std::this_thread::sleep_for(kIdleSettle);
    // Two sources for the same span: ticks are coarse, and with 100 of them a second one tick in
    // 10 s is already 0.1 percent. The schedstat figure can resolve less than that.
    const long long ticks0 = CpuTicks(tool.pid), ns0 = CpuNanos(tool.pid);
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(span);
    const long long ticks1 = CpuTicks(tool.pid), ns1 = CpuNanos(tool.pid);
    const double wall = Seconds(SteadyClock::now() - t0).count();
    const int frames = sim.report().value("frames").toArray().size();
    // Memory is read before Reap, as /proc no longer shows it for an ended process. The peak is
    // kept in a global because main adds its row later, after the updates.
    g_idleHwmKb = StatusKb(tool.pid, "VmHWM");
    const long rss = StatusKb(tool.pid, "VmRSS");
    Reap(tool.pid, 3s);
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // With 100 ticks a second, 5 ticks in 10 s are 0.05 s of work, so 0.5 percent, which just
    // meets the target.
    const double tickPercent = (ticks1 - ticks0) / hz / wall * 100;
    const double nsPercent = (ns1 - ns0) / 1e9 / wall * 100;
    g_rows.push_back({"CPU, printer identified, idle (utime+stime)",
                      Format("%.2f %% of one core (%.0f ticks in %.1f s)", tickPercent,
                             double(ticks1 - ticks0), wall),
                      "<= 0.5 %", Missed(tickPercent, kCpuTargetPercent, "points")});
    g_rows.push_back({"CPU, same span (schedstat, all threads)",
                      Format("%.3f %% of one core", nsPercent), "<= 0.5 %",
                      Missed(nsPercent, kCpuTargetPercent, "points")});
    Note("idle CPU: separate process " + std::string(ATUALIZA_TOOL_BINARY) +
         ", QT_QPA_PLATFORM=offscreen, COM1 = emulator; sampled after the version reply plus " +
         Format("%.0f s; VmRSS %.1f MB, VmHWM %.1f MB", Seconds(kIdleSettle).count(), rss / 1024.0,
                g_idleHwmKb / 1024.0) +
         "; the emulator saw " + std::to_string(frames) + " frames in all");
}

// --- 3. port change --------------------------------------------------------------------------

struct ChangeSamples {
    std::vector<double> total;
};

// A count rather than a yes or no, because the printer is identified again after each change.
// WaitIdle compares it with an earlier count to tell a new reply from an old one.
int VersionReplies(const QJsonObject& report) {
    int n = 0;
    for (const auto& r : report.value("replies").toArray())
        if (r.toObject().value("frame").toString() == "version")
            ++n;
    return n;
}

// Detection is idle: the printer answered the version query once more since `before` and the
// window has been told (emulator), or CTS is off and the thread watches it (pty). Either way the
// thread is in its 100 ms CTS poll; a random extra wait puts the stop anywhere in that poll.
bool WaitIdle(const SimFixture* sim, int before) {
    if (sim) {
        const bool identified = PumpUntil(
            [&] {
                // The reply alone is not enough: the emulator may have sent it before the window
                // has dealt with it. The other two conditions show that the answer has arrived and
                // that the button is enabled.
                return VersionReplies(sim->report()) > before && fmMain->PrinterIdentified() &&
                       FormChild<QPushButton>(*fmMain, "btEnviar")->isEnabled();
            },
            kIdentifyLimit);
        if (!identified)
            return false;
    }
    // Between 400 and 499 ms. Without the random part, the changes could keep hitting the poll at
    // the same point and hide its worst case.
    PumpFor(std::chrono::milliseconds(400 + std::rand() % 100));
    return true;
}

// With `sim`, COM1 is the emulator and each change waits for it to be identified again.
void TimeChanges(ChangeSamples& s, int samples, const SimFixture* sim) {
    const auto answered = [&] { return sim ? VersionReplies(sim->report()) : 0; };
    // Zero makes the first wait accept the reply from the window's start-up. Without an emulator
    // nothing is counted and the value is not looked at.
    int before = sim ? 0 : -1;
    if (!WaitIdle(sim, before)) {
        Note("port change: detection did not come back to idle in time");
        return;
    }
    before = answered();
    for (int i = 0; i < samples; ++i) {
        // The handler, as a choice in the combo box runs it, until the line keeper has the new
        // port open and detection running on it.
        const auto t0 = SteadyClock::now();
        // Called directly because the selected entry stays the same, and a combo box does not
        // signal a change when its index is set to the current value. Each sample thus leaves the
        // port and opens it again.
        fmMain->cbPortaChange(FormChild<QComboBox>(*fmMain, "cbPorta"));
        if (!PumpUntil([] { return !fmMain->LineBusy(); }, kIdentifyLimit)) {
            Note("port change: the line keeper did not finish the change in time");
            return;
        }
        const auto t1 = SteadyClock::now();
        s.total.push_back(Millis(t1 - t0).count());
        // Comes after the second clock reading, so identification is not part of the figure. It is
        // still needed, or the next change would interrupt a detection in progress instead of an
        // idle one.
        if (!WaitIdle(sim, before)) {
            Note("port change: detection did not come back to idle in time");
            return;
        }
        // Raises the baseline to the replies seen so far, so the next wait needs a fresh one. A
        // timeout leaves the loop early, and the samples taken up to then are still reported.
        before = answered();
    }
}

void AddChangeRows(const char* path, const ChangeSamples& s) {
    if (s.total.empty()) {
        g_rows.push_back({std::string("port change -> detection running, ") + path,
                          "no sample (see notes)", "<= 250 ms", ""});
        return;
    }
    // Here the slowest sample is judged, not the median, so one late change is enough to miss the
    // target.
    const double mx = Max(s.total);
    g_rows.push_back(
        {std::string("port change -> detection running, ") + path,
         Format("%.1f ms median, max %.1f (n=%.0f)", Median(s.total), mx, double(s.total.size())),
         "<= 250 ms (max)", Missed(mx, Millis(kPortChangeTarget).count(), "ms")});
}

void BenchPortChange(int samples) {
    std::printf("port change: %d handler calls on each path\n", samples);
    std::fflush(stdout);
    SimFixture sim(SimWith());
    rfc2217test::Pty pty;
    if (!sim.ok() || !pty.ok()) {
        g_rows.push_back({"port change", "no emulator or pty", "", ""});
        return;
    }
    ::setenv("ATUALIZA_COM2", pty.slavePath().c_str(), 1); // the fixture puts it back
    platform::Application.ClearTerminateRequest();
    auto* form = new TfmMain();
    form->show();
    PumpUntil([form] { return !form->LineBusy(); }, kIdentifyLimit); // the start-up survey
    ChangeSamples rfc, tty;
    // Exactly two entries are expected, since index 0 is taken for the emulator and index 1 for
    // the pseudo-terminal. With any other list the figures would carry the wrong path name, so a
    // note is written instead.
    if (FormChild<QComboBox>(*form, "cbPorta")->count() == 2) {
        FormChild<QComboBox>(*form, "cbPorta")->setCurrentIndex(0);
        TimeChanges(rfc, samples, &sim);
        FormChild<QComboBox>(*form, "cbPorta")->setCurrentIndex(1);
        form->cbPortaChange(FormChild<QComboBox>(*form, "cbPorta")); // onto the pty, not timed
        // The switch to the pseudo-terminal must be over before timing starts, or its remainder
        // would fall into the first sample.
        PumpUntil([form] { return !form->LineBusy(); }, kIdentifyLimit);
        TimeChanges(tty, samples, nullptr);
    } else {
        Note("port change: the window listed " +
             std::to_string(FormChild<QComboBox>(*form, "cbPorta")->count()) +
             " ports, expected COM1 (emulator) and COM2 (pty)");
    }
    delete form;
    AddChangeRows("RFC 2217 (emulator)", rfc);
    AddChangeRows("pty (CTS off)", tty);
}

// --- 1 and 6. whole updates ------------------------------------------------------------------

double LineSeconds(double bytes, double baud) {
    // Ten bits on the wire for each byte: 96 bytes at 9600 bit/s take 0.1 s.
    return bytes * kBitsPerByte / baud;
}

struct UpdateRun {
    bool ok = false;
    double seconds = 0;
    long hwmKb = -1;
    double longestStallMs = 0; // longest gap between two turns of the window's event loop
    std::string detail;
};

// Global because the Qt application keeps referring to the count and the words, and both update
// runs pass them to ProgramMain again.
int g_argc = 1;
char g_arg0[] = "atualiza-bench-update";
char* g_argv[] = {g_arg0, nullptr};

// Runs the program as main() does and clicks "Atualizar" once the printer is identified; times
// the click to the success box.
UpdateRun RunUpdate(bool fast) {
    UpdateRun run;
    // The two runs differ only in this emulator option; the tool gets no speed from here.
    // BenchUpdate counts the run with the option as the 57600 one.
    SimFixture sim(
        SimWith(fast ? std::vector<std::string>{} : std::vector<std::string>{"--speed-byte", "1"}));
    if (!sim.ok()) {
        run.detail = sim.error();
        return run;
    }
    // The peak from here on: the high-water mark is reset (Linux >= 4.0).
    std::ofstream("/proc/self/clear_refs") << "5";
    platform::Application.ClearTerminateRequest();
    // A default time point means that the event has not happened. The stall timer and the final
    // check both test for it.
    SteadyClock::time_point clickedAt{}, successAt{};
    std::string lastBox;
    // Boxes are answered with yes, so a question before the transfer does not hold it up. The last
    // text is kept because it usually tells why a run ended without success.
    platform::SetMessageBoxHook([&](const platform::MessageBoxRequest& r) {
        if (r.text == kSuccess)
            successAt = SteadyClock::now();
        lastBox = r.text.toStdString();
        return platform::IDYES;
    });
    bool clicked = false;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (!clicked && fmMain && FormChild<QPushButton>(*fmMain, "btEnviar")->isEnabled()) {
            // Set before the click, since the handler may serve events and let this timer fire
            // again while it runs. The clock is read just before the click too, so the up to 20 ms
            // of waiting for a timer turn are not counted.
            clicked = true;
            clickedAt = SteadyClock::now();
            FormChild<QPushButton>(*fmMain, "btEnviar")->click();
        }
    });
    clicker.start(20);
    // The window's event loop turns every 10 ms or so while it is free: the longest gap from the
    // click to the success box is the longest a desktop's liveness ping would have waited.
    SteadyClock::time_point lastTurn{};
    double longestStall = 0;
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const auto now = SteadyClock::now();
        // Gaps count from the click until the success box. Because the last turn is recorded
        // before the click as well, a handler that blocks at once is caught: turns at 0, 10 and
        // 250 ms with the click at 10 give a stall of 240 ms.
        if (clicked && successAt == SteadyClock::time_point{} &&
            lastTurn != SteadyClock::time_point{})
            longestStall = std::max(longestStall, Millis(now - lastTurn).count());
        lastTurn = now;
    });
    turns.start(10);
    // The timers and the message box hook set up above do their work inside this call, driven by
    // the program's own event loop.
    ProgramMain(g_argc, g_argv);
    turns.stop();
    clicker.stop();
    run.longestStallMs = longestStall;
    run.hwmKb = StatusKb(::getpid(), "VmHWM");
    // The earlier hook refers to locals of this function, so it has to be replaced before they go
    // out of scope.
    platform::SetMessageBoxHook([](const platform::MessageBoxRequest&) { return platform::IDOK; });
    const QJsonObject report = sim.report();
    // Both sides must agree: the window has to show its success text and the emulator has to
    // report the transfer as complete. Otherwise no time is given.
    if (successAt == SteadyClock::time_point{} || !report.value("complete").toBool()) {
        run.detail = "no success box; last box: " + lastBox;
        return run;
    }
    run.ok = true;
    run.seconds = Seconds(successAt - clickedAt).count();
    // Where the time went, on the emulator's clock.
    double header = 0, first = 0, last = 0, end = 0;
    int blocks = 0;
    for (const auto& f : report.value("frames").toArray()) {
        const QJsonObject o = f.toObject();
        const QString kind = o.value("kind").toString();
        const double at = o.value("at_ms").toDouble();
        if (kind == "header")
            header = at;
        else if (kind == "block") {
            // Only the first block sets the start, while each block moves the end along, so after
            // the loop the two hold the times of the first and the last one.
            if (blocks++ == 0)
                first = at;
            last = at;
        } else if (kind == "end")
            end = at;
    }
    // The mean is taken over the gaps between blocks, one fewer than the blocks: 101 blocks spread
    // over 30 s give 300 ms. The lower limit of 1 avoids a division by zero when there are fewer
    // than two.
    run.detail = Format("emulator clock: header -> block 0 %.3f s, block 0 -> last block %.3f s ",
                        (first - header) / 1e3, (last - first) / 1e3) +
                 Format("(%.1f ms a block), last block -> end frame %.0f ms",
                        (last - first) / std::max(blocks - 1, 1), end - last);
    return run;
}

void BenchUpdate(std::uint32_t baud) {
    std::printf("whole update at %u bit/s (about %s)\n", baud, baud == 115200 ? "1 min" : "80 s");
    std::fflush(stdout);
    const double blocks = BlockCount(FirmwareImageLength);
    const double lat = std::chrono::duration<double>(kSimLatency).count();
    const double gap = std::chrono::duration<double>(kChunkGap).count();
    // As the issue defines it: the printer's pauses, each block's line time, header and end.
    const double floorIssue = 15 + 2 + blocks * (LineSeconds(kBlockFrameLength, baud) + 0.25) +
                              LineSeconds(kHeaderFrameLength + kEndFrameLength, baud);
    // The same plus what the emulator models for each reply: its line time and the latency.
    const double floorReply = floorIssue + (blocks + 2) * (LineSeconds(1, baud) + lat);
    // What the tool cannot beat against this emulator over RFC 2217: a write returns once TCP
    // has the bytes, so the frame's line time overlaps the tool's own pause; the reply is due
    // after frame + reply line time + latency and counts as complete 150 ms after its last byte.
    const auto exchange = [&](double out, double in, double speed) {
        // One question and its answer. For 96 bytes in total at 9600 bit/s this is 100 ms on the
        // line, 5 ms of latency and the 150 ms gap, so 255 ms.
        return LineSeconds(out + in, speed) + lat + gap;
    };
    // The first three exchanges run at the detection speed and the rest at the update speed. Where
    // a pause overlaps an exchange the longer of the two counts, hence the maximum; adding them
    // would set the bound too high.
    const double paced = exchange(kVersionQueryLength, 32, kDetectBaud) +
                         exchange(kSpeedQueryLength, 12, kDetectBaud) +
                         exchange(kUpdateModeCommandLength, 1, kDetectBaud) + 15 +
                         std::max(2.0, exchange(kHeaderFrameLength, 1, baud)) +
                         blocks * std::max(0.25, exchange(kBlockFrameLength, 1, baud)) +
                         exchange(kEndFrameLength, 1, baud);

    // The speed is passed on as a yes or no, so any value other than 115200 would run as the
    // slower case while the formulas above used the number given.
    const UpdateRun run = RunUpdate(baud == 115200);
    const std::string name = "whole update " + std::to_string(baud) + ": click -> success box";
    if (!run.ok) {
        g_rows.push_back({name, "failed: " + run.detail, "", ""});
        return;
    }
    g_rows.push_back({name, Format("%.3f s", run.seconds), "", ""});
    g_rows.push_back({"  longest the window's event loop stood still (a ping's wait)",
                      Format("%.0f ms", run.longestStallMs), "< 1000 ms (aim < 100)",
                      Missed(run.longestStallMs, 1000, "ms")});
    g_rows.push_back({"  floor as the issue defines it", Format("%.3f s", floorIssue), "", ""});
    // Judged against the first floor, which leaves out the emulator's reply times. The other two
    // bounds are printed with their ratios but without a verdict.
    const double ratio = run.seconds / floorIssue;
    g_rows.push_back({"  ratio to that floor", Format("%.4f", ratio), "<= 1.01",
                      Missed(ratio, kRatioTarget, "")});
    g_rows.push_back({"  floor + emulator reply time (line + latency)",
                      Format("%.3f s (ratio %.4f)", floorReply, run.seconds / floorReply), "", ""});
    g_rows.push_back({"  emulator-paced bound (see notes)",
                      Format("%.3f s (ratio %.4f)", paced, run.seconds / paced), "", ""});
    Note("update " + std::to_string(baud) + ": " + run.detail);
    // One speed is enough for the memory row, which is labelled with 115200.
    if (baud == 115200)
        g_rows.push_back({"peak resident memory during the 115200 update",
                          Format("%.1f MB VmHWM", run.hwmKb / 1024.0), "", ""});
}

// --- 2. the link, from the link benchmark ----------------------------------------------------

void BenchLink(int samples) {
    // A count of 0 skips this part, and so does a link benchmark that is not there or may not be
    // run. A row then points to the written results.
    if (samples <= 0 || ::access(ATUALIZA_LINK_BENCH_BINARY, X_OK) != 0) {
        g_rows.push_back(
            {"chunk hand-off / receiver stop", "see BENCHMARKS.md, Serial link", "", ""});
        return;
    }
    std::printf("link: atualiza-bench-link --samples %d --runs %d\n", samples, samples);
    std::fflush(stdout);
    const std::string n = std::to_string(samples);
    Child c = Spawn({ATUALIZA_LINK_BENCH_BINARY, "--samples", n, "--runs", n}, {}, true);
    // The output is read to its end before the wait, so the child cannot get stuck on a full pipe.
    // If it did not start, the text is empty and the fallback row appears.
    const std::string out = c.pid > 0 ? ReadAll(c.out) : std::string();
    if (c.pid > 0)
        ::waitpid(c.pid, nullptr, 0);
    std::istringstream in(out);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // Rows are recognised by how they begin. The notes below that table repeat the same names,
        // but they are indented and so do not match at position 0.
        const bool handOff = line.rfind("chunk hand-off", 0) == 0;
        const bool stop = line.rfind("receiver stop", 0) == 0;
        if (!handOff && !stop)
            continue;
        // measure (54 wide), path, n, fail, median, p99, max, target..., verdict
        std::istringstream cols(line.substr(55));
        std::string path, count, fail, median, p99, max;
        cols >> path >> count >> fail >> median >> p99 >> max;
        std::string rest;
        std::getline(cols, rest);
        // The target holds blanks itself, as in "max <= 20 ms", so it cannot be read word by word.
        // The verdict is a single word at the end: whatever follows the last blank, such as "met".
        const auto verdictAt = rest.find_last_of(' ');
        const std::string verdict = rest.substr(verdictAt + 1);
        g_rows.push_back({std::string(handOff ? "chunk hand-off" : "receiver stop") + ", " + path,
                          "median " + median + " ms, p99 " + p99 + ", max " + max,
                          handOff ? "median <= 1 ms" : "max <= 20 ms", verdict});
        any = true;
    }
    if (!any)
        g_rows.push_back({"chunk hand-off / receiver stop",
                          "link benchmark gave no rows; see BENCHMARKS.md", "", ""});
    else
        Note("link rows: atualiza-bench-link --samples " + n + " --runs " + n +
             " (full run and the pty/RFC 2217 rows: BENCHMARKS.md, Serial link)");
}

// --- report --------------------------------------------------------------------------------

void PrintTable() {
    std::printf("\n%-56s %-44s %-17s %s\n", "figure", "value", "target", "verdict");
    std::printf("%s\n", std::string(139, '-').c_str());
    // The widths are minimums: a longer text is printed whole and pushes the later columns to the
    // right.
    for (const Row& r : g_rows)
        std::printf("%-56s %-44s %-17s %s\n", r.figure.c_str(), r.value.c_str(), r.target.c_str(),
                    r.verdict.c_str());
    std::printf("\nnotes:\n");
    for (const std::string& n : g_notes)
        std::printf("  - %s\n", n.c_str());
}

int ArgCount(const char* text, int fallback) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Zero is accepted because it switches the link part off. A negative number or trailing text,
    // as in "12x", leaves the default in place.
    return (end && *end == '\0' && v >= 0) ? static_cast<int>(v) : fallback;
}

} // namespace

int main(int argc, char** argv) {
    // Comes before anything is printed or set up. The heading below would otherwise stand in front
    // of the three numbers the parent reads, and the child would start benchmarks of its own.
    if (argc == 2 && std::strcmp(argv[1], "--startup-child") == 0)
        return StartupChild(argc, argv);

    int startups = 10, changes = 10, linkSamples = 50;
    int idleSeconds = 10;
    bool updates = true;
    for (int i = 1; i < argc; ++i) {
        // An option that lacks its value fails its test and ends at the usage text with exit code
        // 2, as an unknown word does.
        const std::string a = argv[i];
        if (a == "--startups" && i + 1 < argc)
            startups = ArgCount(argv[++i], startups);
        else if (a == "--changes" && i + 1 < argc)
            changes = ArgCount(argv[++i], changes);
        else if (a == "--link-samples" && i + 1 < argc)
            linkSamples = ArgCount(argv[++i], linkSamples);
        else if (a == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::max(1, ArgCount(argv[++i], idleSeconds));
        else if (a == "--no-updates")
            updates = false;
        else {
            std::printf("usage: %s [--startups N] [--changes N] [--link-samples N (0: skip)]\n"
                        "       [--idle-seconds N] [--no-updates]\n",
                        argv[0]);
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Seeds the random part of the wait in WaitIdle, so the moments at which changes hit the poll
    // differ from run to run.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // children and our own window alike
    ::setenv("ATUALIZA_TEST_IMAGE", "1", 1);     // the emulator takes the built-in test image

    const std::time_t now = std::time(nullptr);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::printf("atualiza whole-system benchmark, %s, %u cores, image %u bytes (%u blocks), "
                "emulator latency %lld ms\n\n",
                stamp, std::thread::hardware_concurrency(), FirmwareImageLength,
                BlockCount(FirmwareImageLength), static_cast<long long>(kSimLatency.count()));
    std::fflush(stdout);

    // These two drive the program in separate processes, so they can run before this process sets
    // up its own application.
    BenchStartup(startups);
    BenchIdleCpu(std::chrono::seconds(idleSeconds));

    // Needed before the first window is made, as Qt widgets require an application object. The
    // hook that follows keeps a box during the port changes from waiting for a person.
    platform::Application.Initialize(g_argc, g_argv);
    platform::SetMessageBoxHook([](const platform::MessageBoxRequest&) { return platform::IDOK; });
    BenchPortChange(changes);
    if (updates) {
        BenchUpdate(115200);
        BenchUpdate(57600);
    }
    // Still -1 when the idle run failed before its memory was read; the row is then left out.
    if (g_idleHwmKb > 0)
        g_rows.push_back({"peak resident memory, real atualiza, idle",
                          Format("%.1f MB VmHWM", g_idleHwmKb / 1024.0), "", ""});
    BenchLink(linkSamples);
    PrintTable();
    return 0;
}

// Several printers from one command: one worker per port, each outcome on its own, against
// emulators in real time, with no display.
#include "ChildRun.h"
#include "JsonLines.h"
#include "SimReport.h"
#include "firmware/FirmwareImage.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";

// No display, no logind to ask, and only the given ports.
ChildEnv FleetEnv(const std::vector<std::pair<std::string, std::string>>& ports) {
    ChildEnv env = MakeChildEnv();
    for (int n = 1; n <= 8; ++n)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    env.set.insert(env.set.end(), ports.begin(), ports.end());
    return env;
}

ChildResult Cli(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& ports) {
    return RunChild(kTool, args, FleetEnv(ports), std::chrono::seconds(200));
}

// The last summary line; every other line must say whose it is.
QJsonObject Summary(const std::string& out) {
    QJsonObject last;
    for (const QJsonObject& e : JsonLines(out)) {
        if (e.value("event") == "summary")
            last = e;
        else
            EXPECT_FALSE(e.value("port").toString().isEmpty())
                << QJsonDocument(e).toJson(QJsonDocument::Compact).toStdString();
    }
    return last;
}

std::map<QString, QJsonObject> ByPort(const QJsonObject& summary) {
    std::map<QString, QJsonObject> rows;
    for (const auto& p : summary.value("printers").toArray())
        rows[p.toObject().value("port").toString()] = p.toObject();
    return rows;
}

QByteArray ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

SimOptions Quiet(std::string scenario = {}) {
    SimOptions o;
    o.setPortVariables = false;
    o.scenarioJson = std::move(scenario);
    return o;
}

TEST(FleetTest, ThreePrintersAtOnceOneFailingEachGetsItsOwnOutcome) {
    SimFixture a(Quiet()), b(Quiet(R"({"replies":[{"frame":"block","index":4,"reply":"nak4"}]})")),
        c(Quiet());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    const ChildResult run =
        Cli({"update", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--yes", "--json"},
            {{"ATUALIZA_COM1", a.address()},
             {"ATUALIZA_COM2", b.address()},
             {"ATUALIZA_COM3", c.address()}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 6) << run.err; // the worst outcome wins
    const QJsonObject summary = Summary(run.out);
    EXPECT_EQ(summary.value("exit").toInt(), 6);
    auto rows = ByPort(summary);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_EQ(rows["COM1"].value("outcome"), "updated");
    EXPECT_EQ(rows["COM2"].value("outcome"), "transfer-error");
    EXPECT_EQ(rows["COM2"].value("error_code").toInt(), 3);
    EXPECT_EQ(rows["COM3"].value("outcome"), "updated");
    for (const auto& [port, row] : rows) {
        EXPECT_GT(row.value("max_rss_kb").toInt(), 0) << port.toStdString();
        // Updated or not, each is in update mode until switched off and on.
        EXPECT_EQ(row.value("printer_state"), "update-mode") << port.toStdString();
    }

    const QByteArray padded = PaddedImageFile();
    EXPECT_EQ(ReadAll(a.imagePath()), padded);
    EXPECT_EQ(ReadAll(c.imagePath()), padded);
    EXPECT_TRUE(ReadAll(b.imagePath()).isEmpty());
    // Updated side by side, not one after the other: about one update's time.
    EXPECT_LT(run.took, std::chrono::seconds(150));
    // All three at once, not two at a time. Each row's seconds are its worker's own life, from
    // its start to its end. Had no more than two run at once, one of them would have waited for
    // another to end, so the whole run would last at least the two shortest lives added (COM2's
    // refusal, about 20 s, and an update); side by side it lasts the longest life and the
    // parent's own start and end, well under that.
    std::vector<double> lives;
    for (const auto& [port, row] : rows)
        lives.push_back(row.value("seconds").toDouble());
    std::sort(lives.begin(), lives.end());
    const double tookSeconds = std::chrono::duration<double>(run.took).count();
    std::printf("printers' lives %.1f, %.1f, %.1f s; the whole run %.1f s\n", lives[0], lives[1],
                lives[2], tookSeconds);
    EXPECT_LT(tookSeconds, lives[0] + lives[1])
        << "the printers did not all run at once: lives " << lives[0] << ", " << lives[1] << ", "
        << lives[2] << " s; the run " << tookSeconds << " s";
}

TEST(FleetTest, InventoryOfEveryPortTellsPrintersSilentAndEmptyPortsApart) {
    SimFixture printer(Quiet()), off(Quiet(R"({"cts":[{"at_ms":0,"on":false}]})")),
        wrong(Quiet(R"({"replies":[{"frame":"identify","reply":"wrong_model","count":0}]})"));
    ASSERT_TRUE(printer.ok() && off.ok() && wrong.ok());
    const std::vector<std::pair<std::string, std::string>> ports = {
        {"ATUALIZA_COM2", printer.address()},
        {"ATUALIZA_COM3", off.address()},
        {"ATUALIZA_COM5", wrong.address()},
        {"ATUALIZA_COM6", "/dev/nonexistent-atualiza"},
        {"ATUALIZA_COM7", "rfc2217://127.0.0.1:1"}};
    const ChildResult json = Cli({"probe", "--all", "--json", "--wait", "2"}, ports);
    ASSERT_FALSE(json.timedOut);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    auto rows = ByPort(Summary(json.out));
    ASSERT_EQ(rows.size(), 8u) << json.out;
    const std::map<QString, QString> expected = {{"COM1", "no-device"},  {"COM2", "found"},
                                                 {"COM3", "no-printer"}, {"COM4", "no-device"},
                                                 {"COM5", "no-printer"}, {"COM6", "port-error"},
                                                 {"COM7", "port-error"}, {"COM8", "no-device"}};
    for (const auto& [port, outcome] : expected) {
        EXPECT_EQ(rows[port].value("outcome"), outcome) << port.toStdString();
        EXPECT_EQ(rows[port].value("printer_state"), "normal") << port.toStdString();
    }
    EXPECT_EQ(rows["COM2"].value("version_before"), "02.10.00");

    // The same as a table for a person.
    const ChildResult table = Cli({"probe", "--all", "--wait", "2"}, ports);
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_NE(table.out.find("porta"), std::string::npos) << table.out;
    for (const char* line : {"COM2 ", "02.10.00", "found", "no-printer", "port-error"})
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
    // Probed side by side: the silent ports cost their wait once, not once each.
    EXPECT_LT(table.took, std::chrono::seconds(30));
}

} // namespace

namespace {

ChildSetup FleetSetup(const std::vector<std::pair<std::string, std::string>>& ports) {
    ChildSetup setup;
    setup.env = FleetEnv(ports);
    return setup;
}

std::string CommandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until `parent` has `count` workers running (started, with words of their own); their
// pids.
std::vector<pid_t> WaitForWorkers(pid_t parent, std::size_t count) {
    const std::string parentWords = CommandLineOf(parent);
    for (int i = 0; i < 600; ++i) { // 30 s at most
        std::vector<pid_t> workers;
        for (pid_t child : ChildrenOf(parent)) {
            const std::string words = CommandLineOf(child);
            if (!words.empty() && words != parentWords)
                workers.push_back(child);
        }
        if (workers.size() >= count)
            return workers;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

const char* const kCtsOff = R"({"cts":[{"at_ms":0,"on":false}]})";
const char* const kUpdateModeUnanswered =
    R"({"replies":[{"frame":"update_mode","reply":"silence"}]})";

// The worker that runs for `port`, among `workers`.
pid_t WorkerFor(const std::vector<pid_t>& workers, const std::string& port) {
    const std::string words = std::string("--port") + '\0' + port + '\0';
    for (pid_t w : workers)
        if (CommandLineOf(w).find(words) != std::string::npos)
            return w;
    return -1;
}

// A stop sent to the parent (a supervisor, systemd, Ansible's time-out) reaches every worker:
// those not yet confirmed end, and nothing is sent to a printer.
TEST(FleetTest, AStopSentToTheParentReachesEveryWorker) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        SimFixture a(Quiet(kCtsOff)), b(Quiet(kCtsOff));
        ASSERT_TRUE(a.ok() && b.ok());
        RunningChild parent(
            kTool,
            {"update", "--port", "COM1", "--port", "COM2", "--yes", "--json", "--wait", "60"},
            FleetSetup({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}}));
        ASSERT_EQ(WaitForWorkers(parent.pid(), 2).size(), 2u);
        ::kill(parent.pid(), signal);
        const ChildResult run = parent.finish(std::chrono::seconds(120));
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
        auto rows = ByPort(Summary(run.out));
        ASSERT_EQ(rows.size(), 2u) << run.out;
        for (const auto& [port, row] : rows) {
            EXPECT_EQ(row.value("outcome"), "stopped") << port.toStdString();
            EXPECT_EQ(row.value("printer_state"), "normal") << port.toStdString();
        }
        EXPECT_EQ(CountFrames(a.report(), "update_mode") + CountFrames(b.report(), "update_mode"),
                  0);
    }
}

// Started with a stop ignored (nohup), the workers keep ignoring it.
TEST(FleetTest, WorkersKeepIgnoringTheStopsTheParentWasStartedIgnoring) {
    SimFixture a(Quiet(kCtsOff)), b(Quiet(kCtsOff));
    ASSERT_TRUE(a.ok() && b.ok());
    ChildSetup setup = FleetSetup({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}});
    setup.ignoredSignals = {SIGHUP};
    RunningChild parent(
        kTool, {"probe", "--port", "COM1", "--port", "COM2", "--json", "--wait", "3"}, setup);
    const std::vector<pid_t> workers = WaitForWorkers(parent.pid(), 2);
    ASSERT_EQ(workers.size(), 2u);
    ::kill(parent.pid(), SIGHUP);
    for (pid_t w : workers)
        ::kill(w, SIGHUP);
    const ChildResult run = parent.finish(std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    auto rows = ByPort(Summary(run.out));
    ASSERT_EQ(rows.size(), 2u) << run.out;
    for (const auto& [port, row] : rows)
        EXPECT_EQ(row.value("outcome"), "no-printer") << port.toStdString();
}

// Workers are started from the running program itself: not by a name that may lead elsewhere,
// not after the file was replaced, with their three streams even when the caller closed some,
// and with no descriptor of the parent's.
TEST(FleetTest, WorkersStartFromTheRunningProgramWithTheirOwnStreamsOnly) {
    // The workers' update goes as far as the update-mode command, which these printers leave
    // unanswered: that a worker started is all this test asks of it.
    const char* const kNoUpdateModeReply =
        R"({"replies":[{"frame":"update_mode","reply":"silence"}]})";
    SimFixture a(Quiet(kNoUpdateModeReply)), b(Quiet(kNoUpdateModeReply));
    ASSERT_TRUE(a.ok() && b.ok());
    const auto ports = std::vector<std::pair<std::string, std::string>>{
        {"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}};

    // Started with stdin and stdout closed: the first pipe the parent makes would take their
    // place, and its worker would lose its stdout. COM1's printer is still found.
    {
        ChildSetup setup = FleetSetup(ports);
        setup.closedFds = {STDIN_FILENO, STDOUT_FILENO};
        RunningChild parent(
            kTool, {"probe", "--port", "COM1", "--port", "/dev/nonexistent-atualiza", "--json"},
            setup);
        const ChildResult run = parent.finish(std::chrono::seconds(60));
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }

    // The program file replaced while it runs, as a package upgrade does: the update phase of
    // --all still starts its workers. COM3's silent printer holds the inventory while the file
    // goes.
    {
        SimFixture off(Quiet(kCtsOff));
        ASSERT_TRUE(off.ok());
        char pattern[] = "/tmp/atualiza-exe-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const std::string copy = dir + "/atualiza";
        std::filesystem::copy_file(kTool, copy);
        auto withOff = ports;
        withOff.push_back({"ATUALIZA_COM3", off.address()});
        RunningChild parent(copy, {"update", "--all", "--yes", "--json", "--wait", "5"},
                            FleetSetup(withOff));
        const std::vector<pid_t> inventory = WaitForWorkers(parent.pid(), 3);
        std::filesystem::remove(copy); // what rename() over it leaves the running program
        const ChildResult run = parent.finish(std::chrono::seconds(200));
        std::filesystem::remove_all(dir);
        ASSERT_EQ(inventory.size(), 3u);
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 5) << run.out << run.err;
        auto rows = ByPort(Summary(run.out));
        EXPECT_EQ(rows["COM1"].value("outcome"), "try-again") << run.out;
        EXPECT_EQ(rows["COM2"].value("outcome"), "try-again") << run.out;
        EXPECT_EQ(CountFrames(a.report(), "update_mode"), 1);
        EXPECT_EQ(CountFrames(b.report(), "update_mode"), 1);
    }
}

// A worker that dies once it has sent the update-mode command (killed, say, by the OOM killer)
// is a crash after the confirmation: the printer may be in update mode, so the exit is a
// transfer's that went wrong, for its row and for the whole run.
TEST(FleetTest, AWorkerKilledAfterTheUpdateModeCommandIsACrashedTransfer) {
    SimFixture a(Quiet(kUpdateModeUnanswered)), b(Quiet(kUpdateModeUnanswered));
    ASSERT_TRUE(a.ok() && b.ok());
    RunningChild parent(
        kTool, {"update", "--port", "COM1", "--port", "COM2", "--yes", "--json"},
        FleetSetup({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}}));
    const pid_t victim = WorkerFor(WaitForWorkers(parent.pid(), 2), "COM1");
    ASSERT_GT(victim, 0);
    // The printer holds back its answer for 6 s: the worker is waiting for it.
    a.waitForReport([](const QJsonObject& r) { return CountFrames(r, "update_mode") > 0; },
                    std::chrono::seconds(30));
    ASSERT_EQ(CountFrames(a.report(), "update_mode"), 1);
    ASSERT_EQ(::kill(victim, SIGKILL), 0);
    const ChildResult run = parent.finish(std::chrono::seconds(60));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 6) << run.out << run.err;
    const QJsonObject summary = Summary(run.out);
    EXPECT_EQ(summary.value("exit").toInt(), 6) << run.out;
    auto rows = ByPort(summary);
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows["COM1"].value("outcome").toString().toStdString(), "crashed") << run.out;
    EXPECT_EQ(rows["COM1"].value("exit").toInt(), 6) << run.out;
    EXPECT_EQ(rows["COM2"].value("outcome").toString().toStdString(), "try-again") << run.out;
    EXPECT_EQ(rows["COM2"].value("exit").toInt(), 5) << run.out;
}

// --reinstall and --deadline reach every worker: a printer that already has this version is
// updated again (up to the update-mode command, which it leaves unanswered), and a port whose
// printer is off gives up at the deadline, long before its --wait.
TEST(FleetTest, WorkersGetTheReinstallAndTheDeadline) {
    SimOptions current = Quiet(kUpdateModeUnanswered);
    current.args = {"--version-text", std::string(TargetVersion)};
    SimFixture a(current), off(Quiet(kCtsOff));
    ASSERT_TRUE(a.ok() && off.ok());
    const ChildResult run = Cli({"update", "--port", "COM1", "--port", "COM2", "--yes",
                                 "--reinstall", "--deadline", "10", "--wait", "100", "--json"},
                                {{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", off.address()}});
    ASSERT_FALSE(run.timedOut);
    auto rows = ByPort(Summary(run.out));
    ASSERT_EQ(rows.size(), 2u) << run.out;
    EXPECT_EQ(rows["COM1"].value("outcome").toString().toStdString(), "try-again") << run.out;
    EXPECT_EQ(rows["COM1"].value("exit").toInt(), 5) << run.out;
    EXPECT_EQ(CountFrames(a.report(), "update_mode"), 1);
    EXPECT_EQ(rows["COM2"].value("outcome").toString().toStdString(), "stopped") << run.out;
    EXPECT_EQ(rows["COM2"].value("exit").toInt(), 4) << run.out;
    EXPECT_LT(rows["COM2"].value("seconds").toDouble(), 30) << run.out;
    EXPECT_EQ(run.exitCode, 5) << run.err;
}

// A worker holds stdin, stdout, stderr and what it opens itself: no /dev/null of the parent's, no
// descriptor of the program. The workers wait 15 s for CTS, so that a loaded machine still finds
// them running when it looks.
TEST(FleetTest, AWorkerInheritsNoDescriptorOfTheParent) {
    SimFixture a(Quiet(kCtsOff)), b(Quiet(kCtsOff));
    ASSERT_TRUE(a.ok() && b.ok());
    RunningChild parent(
        kTool, {"probe", "--port", "COM1", "--port", "COM2", "--json", "--wait", "15"},
        FleetSetup({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}}));
    const std::vector<pid_t> workers = WaitForWorkers(parent.pid(), 2);
    ASSERT_EQ(workers.size(), 2u);
    const std::string program = std::filesystem::canonical(kTool).string();
    // What one worker holds: the descriptors on the null device other than stdin, its pipes, and
    // its holds on the program.
    struct Held {
        std::vector<int> nullDevices;
        int pipes = 0, programs = 0;
        bool AsAWorkerShould() const { return nullDevices.empty() && pipes == 2 && programs <= 1; }
    };
    const auto heldBy = [&](pid_t w) {
        Held held;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(w) + "/fd", ec)) {
            const int fd = std::stoi(entry.path().filename().string());
            const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (fd != STDIN_FILENO && target == "/dev/null")
                held.nullDevices.push_back(fd);
            held.pipes += target.rfind("pipe:", 0) == 0;
            held.programs += target == program;
        }
        return held;
    };
    // Its stdout and stderr, none of another worker's; its own hold on itself, not the parent's.
    // The kernel shows the new program's words a moment before it closes what the exec closes,
    // so a worker is looked at until it holds what it should (an inherited descriptor stays).
    for (pid_t w : workers) {
        Held held = heldBy(w);
        for (int i = 0; i < 50 && !held.AsAWorkerShould(); ++i) { // 5 s at most
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            held = heldBy(w);
        }
        EXPECT_EQ(held.nullDevices, std::vector<int>{});
        EXPECT_EQ(held.pipes, 2);
        EXPECT_LE(held.programs, 1);
    }
    const ChildResult run = parent.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
}

// The descriptors `pid` holds that lead to `path`, in order.
std::vector<int> DescriptorsTo(pid_t pid, const std::string& path) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(entry.path(), ec).string() == path)
            fds.push_back(std::stoi(entry.path().filename().string()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Makes close_range fail with `errnum` in this process and what it starts, as on a kernel
// without it (ENOSYS) or without its CLOEXEC flag (EINVAL). For a child between fork and exec:
// nothing allocated. False when the filter could not be set.
bool BreakCloseRange(int errnum) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(errnum) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)errnum;
    return false;
#endif
}

constexpr int kNoFilter = 126; // the exit of a start whose close_range could not be broken

// The program started as a careless caller leaves it: `leftOpen` inheritable at each of
// `numbers`, and close_range failing with `closeRangeErrno` unless that is 0. Its stdout and
// stderr go to `output`. In its own process group; killed and reaped at the latest at the end.
class CarelessStart {
public:
    CarelessStart(const std::vector<std::string>& args, const ChildEnv& env, int leftOpen,
                  const std::vector<int>& numbers, int closeRangeErrno, const std::string& output) {
        std::vector<std::string> words{kTool};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        EnvBlock envp(env);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            for (int fd : numbers)
                ::dup2(leftOpen, fd); // the copy is inheritable
            if (closeRangeErrno != 0 && !BreakCloseRange(closeRangeErrno))
                ::_exit(kNoFilter);
            ::execve(argv[0], argv.data(), envp.get());
            ::_exit(127);
        }
        if (out >= 0)
            ::close(out);
    }
    ~CarelessStart() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    CarelessStart(const CarelessStart&) = delete;
    CarelessStart& operator=(const CarelessStart&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits up to `limit` for it to be the program: until then, its children are not workers.
    // False if it ended before that.
    bool waitForProgram(std::chrono::milliseconds limit) const {
        const std::string program = kTool + std::string(1, '\0');
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (CommandLineOf(m_pid).rfind(program, 0) == 0)
                return true;
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                    0 &&
                info.si_pid == m_pid)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Its exit code once it ended, within `limit` (then it and its group are killed); -1 if it
    // was killed or died by a signal.
    int finish(std::chrono::milliseconds limit) {
        if (m_pid <= 0 || m_reaped)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(m_pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            status = -1;
        }
        m_reaped = true;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A caller may leave descriptors open for inheritance (a shell's redirection, a supervisor's
// socket). None reaches a worker, also on a kernel where close_range is missing or lacks its
// CLOEXEC flag, up to the highest number the caller could have opened.
TEST(FleetTest, NoDescriptorTheCallerLeftOpenReachesAWorker) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int top = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 16)) - 1;
    ASSERT_GT(top, 100);
    struct Row {
        const char* what;
        int closeRangeErrno; // 0: as the kernel has it
    };
    const Row rows[] = {
        {"close_range at work", 0},
        {"no close_range", ENOSYS},
        {"close_range without its CLOEXEC flag", EINVAL},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SimFixture a(Quiet(kCtsOff)), b(Quiet(kCtsOff));
        ASSERT_TRUE(a.ok() && b.ok());
        char pattern[] = "/tmp/atualiza-fds-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        const std::string leftOpen = dir + "/left-open";
        const int fd = ::open(leftOpen.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            CarelessStart parent(
                {"probe", "--port", "COM1", "--port", "COM2", "--json", "--wait", "30"},
                FleetEnv({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}}), fd,
                {100, top}, row.closeRangeErrno, dir + "/output");
            if (!parent.waitForProgram(std::chrono::seconds(30)) &&
                parent.finish(std::chrono::seconds(10)) == kNoFilter) {
                ::close(fd);
                std::filesystem::remove_all(dir);
                GTEST_SKIP() << "close_range cannot be made to fail here (no seccomp)";
            }
            const std::vector<pid_t> workers = WaitForWorkers(parent.pid(), 2);
            ASSERT_EQ(workers.size(), 2u) << FileText(dir + "/output");
            EXPECT_EQ(DescriptorsTo(parent.pid(), leftOpen), (std::vector<int>{100, top}))
                << "the parent was not started with them";
            for (pid_t w : workers)
                EXPECT_EQ(DescriptorsTo(w, leftOpen), std::vector<int>{}) << "worker " << w;
            ::kill(parent.pid(), SIGTERM);
            // Both stopped: a probe that found no printer.
            EXPECT_EQ(parent.finish(std::chrono::seconds(60)), 3) << FileText(dir + "/output");
        }
        ::close(fd);
        std::filesystem::remove_all(dir);
    }
}

} // namespace

// Several printers from one command: one worker per port, each outcome on its own, against
// emulators in real time, with no display.
#include "ChildRun.h"
#include "SimFixture.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";

ChildResult Cli(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& ports) {
    ChildEnv env;
    env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    env.set = {{"QT_QPA_PLATFORM", "no-such-platform"}, {"ATUALIZA_TEST_IMAGE", "1"}};
    for (int n = 1; n <= 8; ++n)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    for (const auto& p : ports)
        env.set.push_back(p);
    return RunChild(kTool, args, env, std::chrono::seconds(200));
}

QJsonObject Summary(const std::string& out) {
    QJsonObject last;
    for (const std::string& line : Lines(out)) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        EXPECT_FALSE(e.isEmpty()) << line;
        if (e.value("event") == "summary")
            last = e;
        else
            EXPECT_FALSE(e.value("port").toString().isEmpty()) << line; // every event says whose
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
    for (const auto& [port, row] : rows)
        EXPECT_GT(row.value("max_rss_kb").toInt(), 0) << port.toStdString();

    QByteArray padded = ReadAll(ATUALIZA_SOURCE_DIR "/src/firmware/placeholder.bin");
    padded.append(QByteArray(171 * 1020 - padded.size(), char(0xFF)));
    EXPECT_EQ(ReadAll(a.imagePath()), padded);
    EXPECT_EQ(ReadAll(c.imagePath()), padded);
    EXPECT_TRUE(ReadAll(b.imagePath()).isEmpty());
    // Updated side by side, not one after the other: about one update's time.
    EXPECT_LT(run.took, std::chrono::seconds(150));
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
    for (const auto& [port, outcome] : expected)
        EXPECT_EQ(rows[port].value("outcome"), outcome) << port.toStdString();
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
    setup.env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    setup.env.set = {{"QT_QPA_PLATFORM", "no-such-platform"}, {"ATUALIZA_TEST_IMAGE", "1"}};
    for (int n = 1; n <= 8; ++n)
        setup.env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    for (const auto& p : ports)
        setup.env.set.push_back(p);
    return setup;
}

int CountFrames(const QJsonObject& report, const QString& kind) {
    int n = 0;
    for (const auto& f : report.value("frames").toArray())
        n += f.toObject().value("kind").toString() == kind;
    return n;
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
        for (const auto& [port, row] : rows)
            EXPECT_EQ(row.value("outcome"), "stopped") << port.toStdString();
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
    SimFixture a(Quiet()), b(Quiet());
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
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        auto rows = ByPort(Summary(run.out));
        EXPECT_EQ(rows["COM1"].value("outcome"), "updated") << run.out;
        EXPECT_EQ(rows["COM2"].value("outcome"), "updated") << run.out;
    }
}

// A worker holds stdin, stdout, stderr and what it opens itself: no /dev/null of the parent's, no
// descriptor of the program.
TEST(FleetTest, AWorkerInheritsNoDescriptorOfTheParent) {
    SimFixture a(Quiet(kCtsOff)), b(Quiet(kCtsOff));
    ASSERT_TRUE(a.ok() && b.ok());
    RunningChild parent(
        kTool, {"probe", "--port", "COM1", "--port", "COM2", "--json", "--wait", "5"},
        FleetSetup({{"ATUALIZA_COM1", a.address()}, {"ATUALIZA_COM2", b.address()}}));
    const std::vector<pid_t> workers = WaitForWorkers(parent.pid(), 2);
    ASSERT_EQ(workers.size(), 2u);
    const std::string program = std::filesystem::canonical(kTool).string();
    for (pid_t w : workers) {
        int pipes = 0, programs = 0;
        std::error_code ec;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(w) + "/fd", ec)) {
            const int fd = std::stoi(entry.path().filename().string());
            const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (fd != STDIN_FILENO) {
                EXPECT_NE(target, "/dev/null") << "fd " << fd;
            }
            pipes += target.rfind("pipe:", 0) == 0;
            programs += target == program;
        }
        EXPECT_EQ(pipes, 2);    // its stdout and stderr, none of another worker's
        EXPECT_LE(programs, 1); // its own hold on itself, not the parent's
    }
    const ChildResult run = parent.finish(std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
}

} // namespace

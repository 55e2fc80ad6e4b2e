// Once "Confirma atualização?" is answered, only power loss or SIGKILL may end a transfer: the
// command line run against the emulator in real time, stopped in every way a person, a
// supervisor or a dropped session stops it, on a terminal or on pipes, and held up by a terminal
// that stopped reading. Every printer still gets the whole image, on time.
#include "ChildRun.h"
#include "JsonLines.h"
#include "LiveRun.h"
#include "LiveRunChecks.h"
#include "SimReport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";
constexpr const char* kRefused = "não pode ser interrompida";
constexpr int kBlocks = 171;

// A whole update takes about 65 s at the printer's pace; this is the most one may take here.
constexpr auto kUpdateLimit = 180s;
constexpr auto kEmulatorLife = 300s; // its own safety net, beyond every wait here
constexpr auto kPoll = 100ms;
// When the stops go: in the printer's 15 s start-up pause, and again while the blocks go.
constexpr auto kIntoThePause = 3s;
constexpr int kBlocksBeforeTheSecondStop = 20;

// As a script or a person on a terminal runs it: no display, no Qt platform plugin, no system
// bus (no logind of the machine is asked), no COMn of the machine.
ChildEnv CommandEnv() {
    ChildEnv env = MakeChildEnv();
    for (int n = 1; n <= 8; ++n)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    return env;
}

SimOptions Printer() {
    SimOptions o;
    o.setPortVariables = false; // several run at once: each is named by its address
    o.lifetime = std::chrono::duration_cast<std::chrono::seconds>(kEmulatorLife);
    return o;
}

struct Stop {
    enum Kind {
        Signal,       // `signal` sent to the program's pid (for many printers, to the parent's)
        Key,          // `key` typed on its terminal
        ClosedStdout, // the reader of its stdout pipe goes away (once)
    } kind;
    int signal;
    const char* key;
    const char* name;
};

const Stop kTerm{Stop::Signal, SIGTERM, "", "SIGTERM"};
const Stop kHup{Stop::Signal, SIGHUP, "", "SIGHUP"};
const Stop kQuit{Stop::Signal, SIGQUIT, "", "SIGQUIT"};
const Stop kInt{Stop::Signal, SIGINT, "", "SIGINT"};
const Stop kCtrlC{Stop::Key, 0, "\x03", "Ctrl-C"};
const Stop kCtrlBackslash{Stop::Key, 0, "\x1c", "Ctrl-\\"};
// Pauses, as job control sends them. A run that paused would stand still and never reach its
// end. Sent by pid: the program on a terminal here leads its own session, and the kernel drops
// these for a group with no parent in its session, as Ctrl-Z from that terminal would be.
const Stop kTstp{Stop::Signal, SIGTSTP, "", "SIGTSTP"};
const Stop kTtou{Stop::Signal, SIGTTOU, "", "SIGTTOU"};
const Stop kTtin{Stop::Signal, SIGTTIN, "", "SIGTTIN"};
const Stop kReaderGone{Stop::ClosedStdout, 0, "", "stdout's reader gone"};

// Each row is one update in real time (two printers at once for many printers), and a ctest
// case of its own, so that ctest decides how many run side by side. Its stops are sent in the
// printer's start-up pause and again while the blocks go. One row runs to the whole image; the
// others have made their point once the second round is refused, and their printers then refuse
// a block, so that they end there with that refusal's outcome.
struct Row {
    const char* name;
    int printers;
    Streams streams;
    bool json;
    std::vector<Stop> stops;
    int exit;
    bool whole; // the printers take every block; otherwise they refuse block kRefusedBlock
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

// Well after the second round of stops (sent from block kBlocksBeforeTheSecondStop on).
constexpr int kRefusedBlock = 40;

const Row kRows[] = {
    {"PersonAtTheTerminal",
     1,
     Streams::Terminal,
     false,
     {kCtrlC, kCtrlBackslash, kTerm, kHup},
     0,
     true},
    {"ScriptUnderASupervisor",
     1,
     Streams::Pipes,
     true,
     {kTerm, kHup, kQuit, kInt, kTstp, kTtou, kTtin},
     6,
     false},
    // Its output was lost: the refused block's exit code stands.
    {"StdoutReaderGoesAway", 1, Streams::Pipes, false, {kReaderGone}, 6, false},
    // The parent passes the stops on; each worker, past its confirmation, refuses them.
    {"ParentOfTwoWorkers", 2, Streams::Pipes, true, {kTerm, kInt, kHup}, 6, false},
};

// The printer took blocks 0 to kRefusedBlock - 1, refused the next, and saw no end frame: the
// run went on to the refusal that was scripted, not to a stop.
void ExpectRefusedAtTheScriptedBlock(const SimFixture& sim) {
    const QJsonObject report = sim.report();
    EXPECT_EQ(report.value("blocks_received").toInt(), kRefusedBlock);
    EXPECT_EQ(CountFrames(report, "end"), 0) << "an end frame after a refused block";
}

class CliStopsTest : public ::testing::TestWithParam<Row> {};

void Send(LiveRun& run, const Stop& stop) {
    switch (stop.kind) {
    case Stop::Signal:
        ::kill(run.pid(), stop.signal);
        break;
    case Stop::Key:
        run.type(stop.key);
        break;
    case Stop::ClosedStdout:
        run.closeOutReader(); // the second time there is nothing left to close
        break;
    }
}

TEST_P(CliStopsTest, NoStopEndsATransferOnceConfirmed) {
    constexpr auto kBetweenStops = 300ms; // so that a stop that ends it is known by its name
    const Row& row = GetParam();
    std::vector<std::unique_ptr<SimFixture>> printers;
    std::vector<std::string> args{"update"};
    for (int p = 0; p < row.printers; ++p) {
        SimOptions options = Printer();
        if (!row.whole)
            options.scenarioJson = R"({"replies":[{"frame":"block","index":)" +
                                   std::to_string(kRefusedBlock) + R"(,"reply":"nak4"}]})";
        printers.push_back(std::make_unique<SimFixture>(options));
        ASSERT_TRUE(printers.back()->ok()) << printers.back()->error();
        args.insert(args.end(), {"--port", printers.back()->address()});
    }
    args.push_back("--yes");
    if (row.json)
        args.push_back("--json");
    const auto start = Clock::now();
    LiveRun run(kTool, args, CommandEnv(), row.streams);
    ASSERT_TRUE(run.ok()) << run.error();

    // Which stops went out, and when: what the program had been sent when it ended.
    std::vector<std::string> sent;
    std::optional<Clock::time_point> confirmedAt; // every printer saw the update-mode command
    std::size_t next = 0;                         // the next of the row's stops, twice over
    auto lastSent = Clock::time_point{};
    while (run.running() && Clock::now() - start < kUpdateLimit) {
        std::this_thread::sleep_for(kPoll);
        if (next == 2 * row.stops.size())
            continue;
        bool confirmed = true;
        int fewestBlocks = kBlocks;
        for (const auto& p : printers) {
            const QJsonObject report = p->report();
            confirmed = confirmed && CountFrames(report, "update_mode") > 0;
            fewestBlocks = std::min(fewestBlocks, CountFrames(report, "block"));
        }
        if (confirmed && !confirmedAt)
            confirmedAt = Clock::now();
        const bool inThePause = confirmedAt && Clock::now() - *confirmedAt >= kIntoThePause;
        const bool inTheBlocks = fewestBlocks >= kBlocksBeforeTheSecondStop;
        const bool due = next < row.stops.size() ? inThePause : inTheBlocks;
        if (!due || Clock::now() - lastSent < kBetweenStops)
            continue;
        const Stop& stop = row.stops[next % row.stops.size()];
        Send(run, stop);
        sent.push_back(std::string(stop.name) +
                       (next < row.stops.size() ? std::string(" in the pause")
                                                : " at block " + std::to_string(fewestBlocks)));
        lastSent = Clock::now();
        ++next;
    }
    const ExitStatus status = run.wait(0ms); // killed if the limit passed
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    std::printf("the update took %lld s\n", static_cast<long long>(took.count()));
    std::string stops;
    for (const std::string& s : sent)
        stops += s + "; ";
    const std::string out = run.out();
    const std::string err = run.err();

    EXPECT_EQ(sent.size(), 2 * row.stops.size())
        << "the transfer was not reached; sent: " << stops << "output:\n"
        << out << err;
    EXPECT_TRUE(status.ended && status.signal == 0 && status.code == row.exit)
        << Describe(status) << " after " << stops << "expected exit " << row.exit << "; output:\n"
        << out << "\nstderr:\n"
        << err;
    for (std::size_t p = 0; p < printers.size(); ++p) {
        SCOPED_TRACE("printer " + std::to_string(p + 1));
        if (row.whole)
            ExpectWholeImage(*printers[p]);
        else
            ExpectRefusedAtTheScriptedBlock(*printers[p]);
    }
    const bool signalled = row.stops.front().kind != Stop::ClosedStdout;
    if (signalled && row.printers == 1) {
        EXPECT_NE((out + err).find(kRefused), std::string::npos)
            << "no word that the stops were refused:\n"
            << out << err;
    }
    if (!signalled) {
        EXPECT_NE(err.find("stdout: Broken pipe"), std::string::npos) << err;
    } else {
        const std::string outcome = row.whole ? "updated" : "transfer-error";
        if (row.printers > 1) {
            const QJsonObject summary = LastEvent(out, "summary");
            EXPECT_EQ(summary.value("exit").toInt(-1), row.exit) << out;
            const QJsonArray rows = summary.value("printers").toArray();
            EXPECT_EQ(rows.size(), row.printers) << out;
            for (const auto& p : rows)
                EXPECT_EQ(p.toObject().value("outcome").toString().toStdString(), outcome) << out;
        } else if (row.json) {
            EXPECT_EQ(LastEvent(out, "result").value("outcome").toString().toStdString(), outcome)
                << out;
        } else {
            EXPECT_NE(out.find("resultado: " + outcome + " (saída " + std::to_string(row.exit)),
                      std::string::npos)
                << out;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CliStopsTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::string(row.param.name);
                         });

// Ctrl-S on the terminal (XOFF) stops its output, and a write to it then waits until Ctrl-Q
// (XON). The printer must not wait with it: the transfer ends on time while the terminal is
// stopped, stops refused meanwhile included (their line waits too), and the last lines come once
// it goes again. The stops are sent by pid: a key such as Ctrl-C would restart the terminal.
TEST(CliTerminalTest, AStoppedTerminalDoesNotHoldUpTheTransfer) {
    constexpr auto kOnTime = 120s; // from the start: a whole update plus a margin
    constexpr auto kSettle = 1s;   // for what was already on its way to the screen
    constexpr auto kResumed = 60s; // for the last lines once the terminal goes again
    constexpr int kBlocksBeforeXoff = 5;
    // The printer refuses a block well after the terminal stopped: the run must get there.
    SimOptions options = Printer();
    options.scenarioJson = R"({"replies":[{"frame":"block","index":)" +
                           std::to_string(kRefusedBlock) + R"(,"reply":"nak4"}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    const auto start = Clock::now();
    LiveRun run(kTool, {"update", "--port", sim.address(), "--yes"}, CommandEnv(),
                Streams::Terminal);
    ASSERT_TRUE(run.ok()) << run.error();

    const QJsonObject sending = sim.waitForReport(
        [&](const QJsonObject& r) {
            return CountFrames(r, "block") >= kBlocksBeforeXoff || !run.running();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kOnTime));
    ASSERT_GE(CountFrames(sending, "block"), kBlocksBeforeXoff) << "no blocks; screen:\n"
                                                                << run.out();
    ASSERT_NE(run.out().find("blocos"), std::string::npos) << "no progress bar:\n" << run.out();
    ASSERT_TRUE(run.type("\x13"));
    std::this_thread::sleep_for(kSettle);
    const std::size_t shownWhenStopped = run.out().size();
    for (const int stop : {SIGINT, SIGTERM}) {
        ::kill(run.pid(), stop);
        std::this_thread::sleep_for(kSettle);
    }

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + kOnTime - Clock::now());
    const auto refused = [](const QJsonObject& r) {
        return CountFrames(r, "block") > kRefusedBlock; // block kRefusedBlock went out
    };
    const QJsonObject report = sim.waitForReport(refused, left);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
    std::printf("with the terminal stopped, waited %lld s from the start for block %d\n",
                static_cast<long long>(took.count()), kRefusedBlock);
    EXPECT_TRUE(refused(report)) << "the transfer stalled with the terminal: "
                                 << report.value("blocks_received").toInt() << " blocks in "
                                 << took.count() << " s";
    // The terminal really was stopped: nothing reached it meanwhile.
    EXPECT_EQ(run.out().size(), shownWhenStopped) << run.out();

    ASSERT_TRUE(run.type("\x11"));
    const ExitStatus status = run.wait(kResumed);
    EXPECT_TRUE(status.ended && status.signal == 0 && status.code == 6)
        << Describe(status) << "; screen:\n"
        << run.out();
    EXPECT_NE(run.out().find("resultado: transfer-error (saída 6"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find(kRefused), std::string::npos) << run.out();
    ExpectRefusedAtTheScriptedBlock(sim);
}

} // namespace

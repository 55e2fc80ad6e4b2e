// The window on a real X server (Xvfb, Qt's xcb platform, no window manager) against the printer
// emulator: once the operator confirms the update, neither the display going away nor a stop
// sent with nobody left to read stderr ends the transfer, and the terminal's pauses never hold
// it. The printer gets the whole image and the exit status says the outcome.
#include "ChildRun.h"
#include "LiveRun.h"
#include "LiveRunChecks.h"
#include "SimReport.h"
#include "X11Output.h"
#include "X11Session.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The form as the window lays it out, in client coordinates.
const QRect kButtonArea(198, 308, 145, 43); // "Atualizar"

constexpr auto kXvfbStartLimit = 10s;
constexpr auto kIdentifiedLimit = 60s;     // start-up under ASan, then detection
constexpr auto kClickLimit = 30s;          // "Atualizar" is enabled once the printer is identified
constexpr auto kBoxLimit = 5s;             // a box comes and goes
constexpr auto kAnswerLimit = 15s;         // a box answered with its key goes, however loaded
constexpr auto kSuccessBoxLimit = 15s;     // from the printer's answer to the end frame, under load
constexpr auto kUpdateModeLimit = 10s;     // from "Sim": two queries, then the command
constexpr auto kBlocksLimit = 30s;         // 15 s pause, 2 s header wait, the first block
constexpr auto kIntoTheBlocks = 8s;        // the moment the test takes something away
constexpr auto kUpdateLimit = 180s;        // from the confirmation: a whole update is about 70 s
constexpr auto kEmulatorLife = 400s;       // its own safety net, beyond every wait here
constexpr auto kStillAlive = 500ms;        // after a stop, before it is looked at
constexpr auto kIntoTheBlocksBriefly = 2s; // before the pauses: blocks are left to go after them
constexpr auto kToTheRefusedBlock = 40s;   // from the pauses to block 40 (16 blocks at most)
// Between two blocks the tool waits for the reply (250 ms, then as long as the printer takes)
// and sends the next: well under a second on a healthy line. Ample for a loaded machine, and
// far below what a paused program shows (it never sends again).
constexpr qint64 kLongestBlockGapMs = 3000;

const std::string kSuccessLine = "atualiza: Aviso: Arquivo transferido com sucesso! Desligue e "
                                 "ligue a impressora para que a atualização seja finalizada!";

// The X servers this test started and that still run (Xvfb leaves no lock file to name its pid
// when it picks its display itself).
std::vector<pid_t> OurServers() {
    std::vector<pid_t> servers;
    for (const pid_t child : ChildrenOf(::getpid())) {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        std::string program;
        std::getline(in, program, '\0');
        if (program == "/usr/bin/Xvfb")
            servers.push_back(child);
    }
    return servers;
}

class TransferSurvivesTest : public ::testing::Test {
protected:
    // The window identifies the printer and "Atualizar" is clicked until the box with
    // `caption` shows: the first question. `simArgs` and `scenario` are the emulator's.
    std::optional<TopLevel> StartAndAskTheFirstQuestion(const std::string& name,
                                                        const QString& caption,
                                                        std::vector<std::string> simArgs = {},
                                                        const std::string& scenario = {}) {
        const std::string dir = OutputDir();
        EXPECT_TRUE(OurServers().empty()) << "an X server of this test is left from before";
        m_xvfb = std::make_unique<XvfbServer>(dir + "/xvfb-" + name + ".log", kXvfbStartLimit);
        if (!m_xvfb->ok()) {
            ADD_FAILURE() << m_xvfb->error();
            return std::nullopt;
        }
        const std::vector<pid_t> servers = OurServers();
        if (servers.size() != 1u) {
            ADD_FAILURE() << "the X server's pid is not known";
            return std::nullopt;
        }
        m_server = servers.front();
        SimOptions options;
        options.lifetime = std::chrono::duration_cast<std::chrono::seconds>(kEmulatorLife);
        options.args = std::move(simArgs);
        options.scenarioJson = scenario;
        m_sim = std::make_unique<SimFixture>(options); // COM1 is the emulator, COM2..8 empty
        if (!m_sim->ok()) {
            ADD_FAILURE() << m_sim->error();
            return std::nullopt;
        }
        m_x.emplace(m_xvfb->display());
        if (!m_x->ok()) {
            ADD_FAILURE() << "cannot connect to " << m_xvfb->display();
            return std::nullopt;
        }
        m_program = std::make_unique<LiveRun>(
            ATUALIZA_PROGRAM, std::vector<std::string>{},
            MakeChildEnv({.platform = "xcb", .display = m_xvfb->display()}), Streams::Pipes);
        if (!m_program->ok()) {
            ADD_FAILURE() << m_program->error();
            return std::nullopt;
        }
        std::optional<TopLevel> window;
        if (!WaitFor(kIdentifiedLimit, [&] {
                window = MainWindow(*m_x);
                return window && CountFrames(m_sim->report(), "version") > 0;
            })) {
            ADD_FAILURE() << "the printer was not identified; program output:\n" << Said();
            return std::nullopt;
        }
        // A click on "Atualizar" before it is enabled does nothing: click until the box shows.
        std::optional<TopLevel> box;
        if (!WaitFor(kClickLimit, [&] {
                m_x->click(window->geometry.topLeft() + kButtonArea.center());
                return WaitFor(kBoxLimit, [&] {
                    box = Titled(*m_x, caption);
                    return box.has_value();
                });
            })) {
            ADD_FAILURE() << "no box " << caption.toStdString()
                          << " after the clicks; program output:\n"
                          << Said();
            return std::nullopt;
        }
        return box;
    }

    // Up to the blocks: "Confirma atualização?" answered yes; then `into` the blocks.
    // `scenario`: the emulator's, "" for a printer that takes every block.
    void ConfirmAndWaitIntoTheBlocks(const std::string& name, const std::string& scenario = {},
                                     std::chrono::milliseconds into = kIntoTheBlocks) {
        const std::optional<TopLevel> box =
            StartAndAskTheFirstQuestion(name, QStringLiteral("Confirmação"), {}, scenario);
        if (!box)
            return;
        // "Sim" is the default button.
        ASSERT_TRUE(AnswerBox(*m_x, QStringLiteral("Confirmação"), "Return", kAnswerLimit))
            << "the confirmation box stayed";
        m_confirmedAt = Clock::now();
        const QJsonObject entered = m_sim->waitForReport(
            [](const QJsonObject& r) { return CountFrames(r, "update_mode") > 0; },
            kUpdateModeLimit);
        ASSERT_GT(CountFrames(entered, "update_mode"), 0) << "no update-mode command";
        const QJsonObject sending = m_sim->waitForReport(
            [](const QJsonObject& r) { return CountFrames(r, "block") > 0; }, kBlocksLimit);
        ASSERT_GT(CountFrames(sending, "block"), 0) << "no blocks; program output:\n" << Said();
        std::this_thread::sleep_for(into);
        ASSERT_TRUE(m_program->running()) << "the program ended in the blocks: " << Said();
        ASSERT_FALSE(Delivered(m_sim->report())) << "the transfer was over before the test";
    }

    // Time left of the update's limit, counted from the confirmation.
    std::chrono::milliseconds UpdateTimeLeft() const {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                            m_confirmedAt + kUpdateLimit - Clock::now()),
                        0ms);
    }

    std::string Said() const {
        return m_program ? "stdout:\n" + m_program->out() + "\nstderr:\n" + m_program->err()
                         : std::string();
    }

    // Torn down from the last: the program, the X connection, the emulator, the server.
    std::unique_ptr<XvfbServer> m_xvfb;
    pid_t m_server = -1; // the Xvfb process
    std::unique_ptr<SimFixture> m_sim;
    std::optional<XClient> m_x;
    std::unique_ptr<LiveRun> m_program;
    Clock::time_point m_confirmedAt;
};

// A logout, a dropped ssh -X, a crashed X server: Qt's xcb backend then ends the process. The
// transfer goes on with no face; the success box becomes a line on stderr, and exit 0 says
// "updated".
TEST_F(TransferSurvivesTest, TheDisplayGoingAwayLeavesTheTransferToItsEnd) {
    ConfirmAndWaitIntoTheBlocks("display-gone");
    if (HasFatalFailure())
        return;
    m_x.reset(); // Xlib would end this test on a broken connection
    ASSERT_EQ(::kill(m_server, SIGKILL), 0);
    const auto killedAt = Clock::now();

    const ExitStatus status = m_program->wait(UpdateTimeLeft());
    std::printf(
        "the program ended %lld s after the X server\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killedAt).count()));
    EXPECT_TRUE(status.ended && status.signal == 0 && status.code == 0)
        << Describe(status) << "; expected exit 0\n"
        << Said();
    ExpectWholeImage(*m_sim);
    const std::vector<std::string> lines = Lines(m_program->err());
    EXPECT_NE(std::find(lines.begin(), lines.end(), kSuccessLine), lines.end())
        << "no line for the success box on stderr:\n"
        << m_program->err();
}

// The terminal the window was started from is closed (nobody reads its stderr any more), then
// the stops arrive: each is refused with a line that cannot be written, and nothing else
// happens. The transfer goes on to the block its printer refuses, well after the stops, and
// that box then waits for the operator as always.
TEST_F(TransferSurvivesTest, StopsWithNobodyReadingStderrAreRefused) {
    constexpr int kRefusedBlock = 60; // about 15 s into the blocks: after the test's stops
    ConfirmAndWaitIntoTheBlocks("stderr-gone", R"({"replies":[{"frame":"block","index":)" +
                                                   std::to_string(kRefusedBlock) +
                                                   R"(,"reply":"nak4"}]})");
    if (HasFatalFailure())
        return;
    m_program->closeErrReader();
    for (const int stop : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ASSERT_EQ(::kill(m_program->pid(), stop), 0);
        std::this_thread::sleep_for(kStillAlive);
        ASSERT_TRUE(m_program->running())
            << "after " << strsignal(stop)
            << " the program ended: " << Describe(m_program->wait(0ms)) << "\n"
            << Said();
    }

    const auto refused = [&](const QJsonObject& r) {
        return CountFrames(r, "block") > kRefusedBlock || !m_program->running();
    };
    const QJsonObject report = m_sim->waitForReport(refused, UpdateTimeLeft());
    ASSERT_GT(CountFrames(report, "block"), kRefusedBlock)
        << "the transfer did not go on: " << report.value("blocks_received").toInt()
        << " blocks; the program: " << (m_program->running() ? "running" : "ended") << "\n"
        << Said();
    std::optional<TopLevel> box;
    ASSERT_TRUE(WaitFor(kSuccessBoxLimit,
                        [&] {
                            box = Titled(*m_x, QStringLiteral("Erro"));
                            return box.has_value();
                        }))
        << "no box for the refused block on screen\n"
        << Said();
    EXPECT_TRUE(AnswerBox(*m_x, QStringLiteral("Erro"), "Return", kAnswerLimit)); // OK
    // The window ends by itself once its last box is answered, as after every transfer.
    const ExitStatus status = m_program->wait(UpdateTimeLeft());
    EXPECT_TRUE(status.ended && status.signal == 0 && status.code == 0)
        << Describe(status) << "; expected exit 0\n"
        << Said();
    EXPECT_EQ(m_sim->report().value("blocks_received").toInt(), kRefusedBlock);
}

// The display goes while a question waits for the operator (box 1, the printer already has this
// version; box 3, "Confirma atualização?"): nobody is there to answer, so the answer is no.
// Nothing switches the printer, and the program ends with that answer's outcome.
TEST_F(TransferSurvivesTest, TheDisplayGoingAwayAtAQuestionAnswersNo) {
    struct Case {
        const char* name;
        const char* caption;
        const char* version; // the printer's
        int exit;            // already-current 0, declined 4
    };
    for (const Case& c : {Case{"at-box-1", "Aviso", "02.60.05", 0},
                          Case{"at-box-3", "Confirmação", "02.10.00", 4}}) {
        SCOPED_TRACE(c.name);
        const std::optional<TopLevel> box = StartAndAskTheFirstQuestion(
            c.name, QString::fromUtf8(c.caption), {"--version-text", c.version});
        ASSERT_TRUE(box.has_value());
        m_x.reset(); // Xlib would end this test on a broken connection
        ASSERT_EQ(::kill(m_server, SIGKILL), 0);
        const ExitStatus status = m_program->wait(kUpdateModeLimit);
        EXPECT_TRUE(status.ended && status.signal == 0 && status.code == c.exit)
            << Describe(status) << "; expected exit " << c.exit << "\n"
            << Said();
        EXPECT_EQ(CountFrames(m_sim->report(), "update_mode"), 0) << "the printer was switched";
        // Each case has its own server, emulator and program.
        m_program.reset();
        m_sim.reset();
        m_xvfb.reset();
        m_server = -1;
    }
}

// Ctrl-Z on the terminal the window was started from, or its background reads and writes (with
// `stty tostop`), must never hold the transfer: the printer would wait in its update mode for as
// long as nobody resumes the program. The printer refuses block 40 so that the run ends early.
TEST_F(TransferSurvivesTest, TheTerminalsPausesNeverHoldTheTransfer) {
    constexpr int kRefused = 40;
    ConfirmAndWaitIntoTheBlocks("pauses",
                                R"({"replies":[{"frame":"block","index":)" +
                                    std::to_string(kRefused) + R"(,"reply":"nak4"}]})",
                                kIntoTheBlocksBriefly);
    if (HasFatalFailure())
        return;
    const int before = m_sim->report().value("blocks_received").toInt();
    ASSERT_LT(before + 3, kRefused) << "too few blocks left after the pauses";
    for (const int pause : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        ASSERT_EQ(::kill(m_program->pid(), pause), 0);
        std::this_thread::sleep_for(kStillAlive);
    }
    auto blockTimes = [](const QJsonObject& report, int* last) {
        std::vector<qint64> at;
        for (const QJsonValue& v : report.value("frames").toArray()) {
            const QJsonObject f = v.toObject();
            if (f.value("kind") != "block")
                continue;
            at.push_back(f.value("at_ms").toInteger());
            if (last)
                *last = f.value("index").toInt(-1);
        }
        return at;
    };
    const QJsonObject report = m_sim->waitForReport(
        [&](const QJsonObject& r) {
            int last = -1;
            blockTimes(r, &last);
            return last == kRefused;
        },
        kToTheRefusedBlock);
    int last = -1;
    const std::vector<qint64> at = blockTimes(report, &last);
    ASSERT_EQ(last, kRefused) << "the blocks stopped at " << last << " after the pauses\n"
                              << Said();
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_LE(at[i] - at[i - 1], kLongestBlockGapMs) << "before block frame " << i;

    // "Erro ao transferir arquivo [3].": OK ends the program, by itself.
    std::optional<TopLevel> box;
    ASSERT_TRUE(WaitFor(kSuccessBoxLimit,
                        [&] {
                            box = Titled(*m_x, QStringLiteral("Erro"));
                            return box.has_value();
                        }))
        << "no error box on screen\n"
        << Said();
    EXPECT_TRUE(AnswerBox(*m_x, QStringLiteral("Erro"), "Return", kAnswerLimit));
    const ExitStatus status = m_program->wait(UpdateTimeLeft());
    EXPECT_TRUE(status.ended && status.signal == 0) << Describe(status) << "\n" << Said();
}

} // namespace

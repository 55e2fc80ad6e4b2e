// The real program on a real X server (Xvfb, Qt's xcb platform, no window manager): the window
// answers the desktop's liveness check while the line is being let go. A port change and a close
// each come while detection is in one of its long waits (the settle after CTS came on, the wait
// for an identify reply, the wait for a version reply): stopping detection waits those out, and
// that wait must be the line's, never the window's. And with eight network ports that never
// answer, the window is painted before any of them has been given up on.
#include "FormPixels.h"
#include "HostileServer.h"
#include "SimReport.h"
#include "X11Output.h"
#include "X11Session.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The form, in client coordinates.
const QRect kLampArea(14, 132, 22, 20);
const QPoint kPortBox(95, 101); // the middle of the port list (cbPorta)

constexpr std::chrono::seconds kXvfbStartLimit{10};
constexpr std::chrono::seconds kMomentLimit{30}; // start-up under ASan, then the wait asked for
constexpr std::chrono::seconds kChangeLimit{25}; // the old line let go, the new one identifying
constexpr std::chrono::seconds kCloseLimit{25};  // the old line let go, the program gone
constexpr milliseconds kPingEvery{200};
constexpr milliseconds kPingLimit{2000}; // waited for; above 1 s fails
constexpr milliseconds kAnswerWithin{1000};
constexpr milliseconds kLook{50};
constexpr milliseconds kTeardown{2000};         // from the window's end to the process's, at most
constexpr milliseconds kLookFast{5};            // for the window going on a close
constexpr std::chrono::seconds kGoneLimit{5};   // a close hides the window at once
constexpr std::chrono::seconds kLaterLimit{15}; // COM2's detection gets to its version query

// The program under test: this build's, or another build's for figures
// (ATUALIZA_LINE_TEST_PROGRAM=build/release/src/atualiza).
std::string Program() {
    const char* other = std::getenv("ATUALIZA_LINE_TEST_PROGRAM");
    return other && *other ? other : ATUALIZA_PROGRAM;
}

// The lamp shows yellow: detection saw CTS come on and lets the printer settle.
bool LampYellow(const QImage& shot) {
    const QRect inside = kLampArea.intersected(shot.rect());
    int yellow = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = shot.pixel(x, y);
            yellow += qRed(p) > 180 && qGreen(p) > 150 && qBlue(p) < 100;
        }
    return yellow >= 20;
}

// Whether the emulator's report shows its client's connection closed (the last event a close).
bool Closed(const QJsonObject& report) {
    const QJsonArray events = report.value("connections").toArray();
    return !events.isEmpty() && events.last().toObject().value("event") == "close";
}

// Everything the emulator's line saw: frames, line changes (RTS, speed, purges) and
// connections.
qsizetype Traffic(const QJsonObject& report) {
    return report.value("frames").toArray().size() + report.value("line").toArray().size() +
           report.value("connections").toArray().size();
}

enum class Moment { Settle, IdentifyWait, VersionWait };
enum class Action { Change, Close };

struct Row {
    const char* name;
    Moment moment;
    Action action;
};

const char* MomentName(Moment m) {
    switch (m) {
    case Moment::Settle:
        return "settle";
    case Moment::IdentifyWait:
        return "identify reply wait";
    case Moment::VersionWait:
        return "version reply wait";
    }
    return "?";
}

// COM1's printer: it raises CTS and then keeps silent where the row says.
std::string Scenario(Moment m) {
    switch (m) {
    case Moment::Settle:
        return {};
    case Moment::IdentifyWait:
        return R"({"replies":[{"frame":"identify","reply":"silence","count":0}]})";
    case Moment::VersionWait:
        return R"({"replies":[{"frame":"version","reply":"silence","count":0}]})";
    }
    return {};
}

struct Pings {
    int sent = 0;
    int unanswered = 0;
    milliseconds longest{0};
};

class LineChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_xvfb = std::make_unique<XvfbServer>(OutputDir() + "/xvfb-line.log", kXvfbStartLimit);
        ASSERT_TRUE(m_xvfb->ok()) << m_xvfb->error();
        m_x = std::make_unique<XClient>(m_xvfb->display());
        ASSERT_TRUE(m_x->ok()) << "cannot connect to " << m_xvfb->display();
    }

    std::unique_ptr<XvfbServer> m_xvfb;
    std::unique_ptr<XClient> m_x;
};

TEST_F(LineChangeTest, TheWindowAnswersThePingWhileALineInALongWaitIsLetGo) {
    const Row rows[] = {
        {"change during the settle", Moment::Settle, Action::Change},
        {"change during an identify reply wait", Moment::IdentifyWait, Action::Change},
        {"change during a version reply wait", Moment::VersionWait, Action::Change},
        {"close during the settle", Moment::Settle, Action::Close},
        {"close during an identify reply wait", Moment::IdentifyWait, Action::Close},
        {"close during a version reply wait", Moment::VersionWait, Action::Close},
    };
    const std::string dir = OutputDir();
    XClient& x = *m_x;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimOptions first;
        first.scenarioJson = Scenario(row.moment);
        SimFixture com1(first); // sets COM1 to it, COM2..8 to nothing
        ASSERT_TRUE(com1.ok()) << com1.error();
        SimOptions second;
        second.setPortVariables = false;
        SimFixture com2(second);
        ASSERT_TRUE(com2.ok()) << com2.error();
        ChildEnv env = MakeChildEnv({.platform = "xcb", .display = m_xvfb->display()});
        env.set.push_back({"ATUALIZA_COM2", com2.address()});
        ChildProcess program;
        const std::string log = dir + "/atualiza-line.log";
        ASSERT_TRUE(program.start({Program()}, env, log)) << program.error();

        // The moment: detection on COM1 in the wait the row names.
        std::optional<TopLevel> window;
        const auto reached = [&] {
            window = MainWindow(x);
            if (!window)
                return false;
            switch (row.moment) {
            case Moment::Settle:
                return LampYellow(x.grab(window->geometry));
            case Moment::IdentifyWait:
                return CountFrames(com1.report(), "identify") > 0;
            case Moment::VersionWait:
                return CountFrames(com1.report(), "version") > 0;
            }
            return false;
        };
        bool there = false;
        for (const auto start = Clock::now(); !there && Clock::now() - start < kMomentLimit;)
            if (!(there = reached()))
                std::this_thread::sleep_for(kLook);
        ASSERT_TRUE(there) << MomentName(row.moment) << " never came; program output:\n"
                           << ReadText(log);

        if (row.action == Action::Change)
            x.wheel(window->geometry.topLeft() + kPortBox, true); // COM1 -> COM2
        else
            x.askToClose(window->id);
        const auto acted = Clock::now();
        // A close takes the window off the screen at once; the program ends only once the line
        // is let go, a wait of the line's: the window must be seen gone while it still runs.
        if (row.action == Action::Close) {
            bool shown = true;
            bool runningWhenGone = false;
            for (const auto start = Clock::now(); shown && Clock::now() - start < kGoneLimit;) {
                shown = MainWindow(x).has_value();
                runningWhenGone = !shown && program.running();
                if (shown)
                    std::this_thread::sleep_for(kLookFast);
            }
            EXPECT_FALSE(shown) << "the window stayed on screen";
            EXPECT_TRUE(runningWhenGone) << "the window went only with the program";
        }

        // Ping until the change reached COM2's printer, or until the program is gone.
        Pings pings;
        bool done = false;
        milliseconds doneAfter{-1};
        const auto limit = row.action == Action::Change ? kChangeLimit : kCloseLimit;
        // A ping sent as the program ends goes unanswered: its window is destroyed before the
        // process is gone (the sanitizers' checks at exit take a while, longer on a loaded
        // machine). Such a ping, sent within kTeardown of the end or to a window no longer there,
        // says nothing about a wait that held the window's thread.
        std::vector<Clock::time_point> unanswered;
        while (!done && Clock::now() - acted < limit) {
            const auto sentAt = Clock::now();
            const milliseconds took = x.ping(window->id, kPingLimit);
            const bool alive = program.running();
            if (took.count() >= 0) {
                ++pings.sent;
                pings.longest = std::max(pings.longest, took);
            } else if (alive && x.exists(window->id)) {
                ++pings.sent;
                unanswered.push_back(sentAt);
            }
            done =
                row.action == Action::Change ? CountFrames(com2.report(), "identify") > 0 : !alive;
            if (done)
                doneAfter = std::chrono::duration_cast<milliseconds>(Clock::now() - acted);
            else
                std::this_thread::sleep_for(kPingEvery);
        }
        const bool ended = row.action == Action::Close && done;
        for (const auto at : unanswered)
            if (!ended || acted + doneAfter - at > kTeardown)
                ++pings.unanswered;
        std::printf("%s: %d pings, %d unanswered, longest %lld ms; %s after %lld ms\n", row.name,
                    pings.sent, pings.unanswered, static_cast<long long>(pings.longest.count()),
                    row.action == Action::Change ? "COM2 identifying" : "program gone",
                    static_cast<long long>(doneAfter.count()));
        EXPECT_TRUE(done) << "never done; program output:\n" << ReadText(log);
        EXPECT_GT(pings.sent, 0);
        EXPECT_EQ(pings.unanswered, 0);
        EXPECT_LT(pings.longest, kAnswerWithin);
        if (row.action == Action::Change) {
            // What COM1's printer saw ended with the stop: its line was closed before COM2
            // began, and nothing went to it while COM2's detection went on.
            const QJsonObject com1Then = com1.report();
            EXPECT_TRUE(Closed(com1Then)) << "COM1's line was still open as COM2 began";
            const QJsonObject com2Later = com2.waitForReport(
                [](const QJsonObject& r) { return CountFrames(r, "version") > 0; }, kLaterLimit);
            EXPECT_GT(CountFrames(com2Later, "version"), 0) << "COM2's detection went no further";
            EXPECT_EQ(Traffic(com1.report()), Traffic(com1Then))
                << "COM1 was used after COM2 began";
            EXPECT_TRUE(program.running()) << "the program ended on a port change";
        }
        program.stop();
    }
}

TEST_F(LineChangeTest, WithEightPortsThatNeverAnswerTheWindowIsPaintedFirst) {
    std::vector<std::unique_ptr<HostileServer>> ports;
    ChildEnv env = MakeChildEnv({.platform = "xcb", .display = m_xvfb->display()});
    for (int n = 1; n <= 8; ++n) {
        ports.push_back(std::make_unique<HostileServer>(HostileServer::Mode::FullBacklog));
        if (!ports.back()->ok())
            GTEST_SKIP() << ports.back()->error();
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ports.back()->address()});
    }
    const std::string log = OutputDir() + "/atualiza-unreachable.log";
    ChildProcess program;
    const auto started = Clock::now();
    ASSERT_TRUE(program.start({Program()}, env, log)) << program.error();
    // Each probe that gives up says so on stderr, with its port's address.
    const auto anyPortGivenUp = [&](const std::string& said) {
        return std::any_of(ports.begin(), ports.end(), [&](const auto& port) {
            return said.find(port->address()) != std::string::npos;
        });
    };
    std::optional<milliseconds> painted;
    std::string saidWhenPainted;
    while (!painted && Clock::now() - started < 30s) {
        // The log is read before the screen: a failure line written after the look does not
        // count against a window that was already painted.
        const std::string said = ReadText(log);
        if (const std::optional<TopLevel> window = MainWindow(*m_x);
            window && FormPainted(m_x->grab(window->geometry))) {
            painted = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
            saidWhenPainted = said;
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_TRUE(painted) << "never painted; program output:\n" << ReadText(log);
    std::printf("eight ports that never answer: window painted %lld ms after the start\n",
                static_cast<long long>(painted->count()));
    RecordProperty("painted_ms", std::to_string(painted->count()));
    // The survey gives each port its connect limit: a window that waited for it would be
    // painted only after the probes gave up. Timed against the probes, not the clock, so that a
    // slow start on a loaded machine is no failure.
    EXPECT_FALSE(anyPortGivenUp(saidWhenPainted))
        << "a probe gave up before the window was painted:\n"
        << saidWhenPainted;
    EXPECT_TRUE(WaitFor(kMomentLimit, [&] { return anyPortGivenUp(ReadText(log)); }))
        << "no probe said it gave up; program output:\n"
        << ReadText(log);
    program.stop();
}

} // namespace

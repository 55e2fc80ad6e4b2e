// The real program on a real X server (Xvfb, Qt's xcb platform, no window manager) against the
// printer emulator: once the operator confirms the update, the window stays on screen and
// painted, "Aguarde..." showing, through the printer's 15 s start-up pause and on into the
// blocks. Screenshots are kept in the build folder
// (tests/window_x11/output) to look at.
#include "FormPixels.h"
#include "SimReport.h"
#include "X11Output.h"
#include "X11Session.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The form, in client coordinates.
const QRect kButtonArea(198, 308, 145, 43); // "Atualizar"
const QRect kAguardeArea(17, 310, 77, 19);  // "Aguarde..."

constexpr std::chrono::seconds kXvfbStartLimit{10};
constexpr std::chrono::seconds kIdentifiedLimit{40}; // start-up under ASan, then detection
constexpr std::chrono::seconds kBoxLimit{5};         // the confirmation box comes and goes
constexpr std::chrono::seconds kAnswerLimit{15};     // a box answered with its key goes
constexpr std::chrono::seconds kUpdateModeLimit{10}; // from "Sim": two queries, then the command
constexpr std::chrono::seconds kBlocksLimit{30};     // 15 s pause, 2 s header wait, two blocks
// After the printer took the update-mode command: the window locks, then the 15 s pause.
constexpr std::chrono::seconds kPauseShots[] = {3s, 8s, 13s};

constexpr int kDarkLevel = 80;            // a text pixel: every channel below this
constexpr int kMinTextPixels = 20;        // a 16 px bold caption has a few hundred
constexpr double kMinCaptionGround = 0.3; // a caption's box is mostly background too

int DarkPixels(const QImage& image, const QRect& area) {
    int n = 0;
    const QRect inside = area.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            n += qRed(p) < kDarkLevel && qGreen(p) < kDarkLevel && qBlue(p) < kDarkLevel;
        }
    return n;
}

// Dark text on the window's background, as a caption is drawn; a black hole is no caption.
bool CaptionShown(const QImage& image, const QRect& area, QRgb background) {
    return DarkPixels(image, area) >= kMinTextPixels &&
           BackgroundShare(image.copy(area), background) >= kMinCaptionGround;
}

// Identified as the operator sees it: the printer was asked its version, and the drawn form
// shows "Atualizar" enabled (its caption in dark text).
bool IdentifiedOnScreen(XClient& x, const SimFixture& sim, std::optional<TopLevel>& window,
                        QImage& shot) {
    if (CountFrames(sim.report(), "version") == 0)
        return false;
    window = MainWindow(x);
    if (!window)
        return false;
    shot = x.grab(window->geometry);
    return FormPainted(shot) && DarkPixels(shot, kButtonArea) >= kMinTextPixels;
}

// Clicks "Atualizar" at `at` until the confirmation box is up, at most three times: a click a
// loaded machine lost is made again, and one that came is harmless to repeat (from the click on
// the window takes no input but the box's).
std::optional<TopLevel> ClickForConfirmation(XClient& x, QPoint at) {
    std::optional<TopLevel> box;
    for (int click = 0; click < 3 && !box; ++click) {
        x.click(at);
        WaitFor(kBoxLimit, [&] {
            box = Titled(x, QStringLiteral("Confirmação"));
            return box.has_value();
        });
    }
    return box;
}

// The program's environment: the test's X server, the test image allowed, and no bus of the
// machine's (no session bus to wait for; no system bus, so no real logind is asked).
ChildEnv ProgramEnv(const XvfbServer& xvfb) {
    return MakeChildEnv({.platform = "xcb", .display = xvfb.display()});
}

} // namespace

TEST(WindowX11Test, WindowStaysOnScreenAndPaintedFromTheConfirmationOn) {
    const std::string dir = OutputDir();
    XvfbServer xvfb(dir + "/xvfb.log", kXvfbStartLimit);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    XClient x(xvfb.display());
    ASSERT_TRUE(x.ok()) << "cannot connect to " << xvfb.display();
    SimFixture sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    ChildProcess program;
    const std::string programLog = dir + "/atualiza.log";
    ASSERT_TRUE(program.start({ATUALIZA_PROGRAM}, ProgramEnv(xvfb), programLog)) << program.error();
    const auto keep = [&](const QImage& image, const std::string& name) {
        image.save(QString::fromStdString(dir + "/" + name));
    };

    std::optional<TopLevel> found;
    QImage idle;
    ASSERT_TRUE(WaitFor(kIdentifiedLimit, [&] { return IdentifiedOnScreen(x, sim, found, idle); }))
        << "the printer was not identified on screen; program output:\n"
        << ReadText(programLog);
    const QRect window = found->geometry;
    keep(idle, "0-identified.png");
    const QRgb background = MostCommonColour(idle);
    ASSERT_FALSE(CaptionShown(idle, kAguardeArea, background)) << "'Aguarde...' before the update";

    std::optional<TopLevel> box = ClickForConfirmation(x, window.topLeft() + kButtonArea.center());
    ASSERT_TRUE(box) << "no confirmation box after the click";
    keep(x.grab(box->geometry), "1-confirmation.png");
    // "Sim" is the default button.
    ASSERT_TRUE(AnswerBox(x, QStringLiteral("Confirmação"), "Return", kAnswerLimit))
        << "the confirmation box stayed";
    const QJsonObject entered = sim.waitForReport(
        [](const QJsonObject& r) { return CountFrames(r, "update_mode") > 0; }, kUpdateModeLimit);
    ASSERT_GT(CountFrames(entered, "update_mode"), 0) << "no update-mode command";
    const auto locked = Clock::now();

    for (const auto at : kPauseShots) {
        std::this_thread::sleep_until(locked + at);
        const QImage shot = x.grab(window);
        const std::string name = "2-pause-" + std::to_string(at.count()) + "s.png";
        keep(shot, name);
        EXPECT_GE(BackgroundShare(shot, background), kMinBackgroundShare)
            << "the window is not on screen " << at.count() << " s into the pause (" << name << ")";
        EXPECT_TRUE(CaptionShown(shot, kAguardeArea, background))
            << "no 'Aguarde...' " << at.count() << " s into the pause (" << name << ")";
    }
    EXPECT_EQ(CountFrames(sim.report(), "header"), 0) << "the shots missed the pause";

    const QJsonObject report = sim.waitForReport(
        [](const QJsonObject& r) { return CountFrames(r, "block") >= 2; }, kBlocksLimit);
    ASSERT_GE(CountFrames(report, "block"), 2) << "no blocks; program output:\n"
                                               << ReadText(programLog);
    const QImage sending = x.grab(window);
    keep(sending, "3-blocks.png");
    EXPECT_GE(BackgroundShare(sending, background), kMinBackgroundShare)
        << "the window is not on screen while the blocks go";
    EXPECT_FALSE(CaptionShown(sending, kAguardeArea, background))
        << "'Aguarde...' still shown while the blocks go";
    // The program, the emulator and Xvfb are stopped on the way out.
}

// The desktop's liveness check through every long wait of an update (the 15 s start-up pause,
// the header's 2 s, a restart's 15 s), and a repaint after another window covered ours.
TEST(WindowX11Test, WindowAnswersThePingAndRepaintsThroughTheUpdatesPauses) {
    constexpr std::chrono::milliseconds kPingEvery{200};
    constexpr std::chrono::milliseconds kPingLimit{2000}; // waited for; above 1 s fails
    constexpr std::chrono::milliseconds kAnswerWithin{1000};
    constexpr std::chrono::seconds kRunLimit{60};
    const std::string dir = OutputDir();
    XvfbServer xvfb(dir + "/xvfb-ping.log", kXvfbStartLimit);
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    XClient x(xvfb.display());
    ASSERT_TRUE(x.ok()) << "cannot connect to " << xvfb.display();
    SimOptions options; // the printer asks to start over once, at block 1
    options.scenarioJson = R"({"replies":[{"frame":"block","index":1,"reply":"nak3","count":1}]})";
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    ChildProcess program;
    const std::string programLog = dir + "/atualiza-ping.log";
    ASSERT_TRUE(program.start({ATUALIZA_PROGRAM}, ProgramEnv(xvfb), programLog)) << program.error();

    std::optional<TopLevel> main;
    QImage idle;
    ASSERT_TRUE(WaitFor(kIdentifiedLimit, [&] { return IdentifiedOnScreen(x, sim, main, idle); }))
        << "the printer was not identified on screen; program output:\n"
        << ReadText(programLog);
    const QRgb background = MostCommonColour(idle);
    const std::chrono::milliseconds idlePing = x.ping(main->id, kPingLimit);
    ASSERT_GE(idlePing.count(), 0) << "the window never answers the ping";

    std::optional<TopLevel> box =
        ClickForConfirmation(x, main->geometry.topLeft() + kButtonArea.center());
    ASSERT_TRUE(box) << "no confirmation box after the click";
    ASSERT_TRUE(AnswerBox(x, QStringLiteral("Confirmação"), "Return", kAnswerLimit))
        << "the confirmation box stayed";

    // Ping until the blocks go again after the restart, covering the window once in the pause.
    std::chrono::milliseconds longest{0};
    int pings = 0, unanswered = 0;
    bool covered = false, uncovered = false;
    Clock::time_point lockedAt{};
    QImage repainted;
    const auto start = Clock::now();
    while (Clock::now() - start < kRunLimit) {
        const std::chrono::milliseconds took = x.ping(main->id, kPingLimit);
        ++pings;
        if (took.count() < 0)
            ++unanswered;
        else
            longest = std::max(longest, took);
        const QJsonObject report = sim.report();
        if (lockedAt == Clock::time_point{} && CountFrames(report, "update_mode") > 0)
            lockedAt = Clock::now();
        if (lockedAt != Clock::time_point{} && !covered && Clock::now() - lockedAt > 3s) {
            x.cover(main->geometry);
            covered = true;
        }
        if (covered && !uncovered && Clock::now() - lockedAt > 5s) {
            x.uncover();
            uncovered = true;
            std::this_thread::sleep_for(500ms);
            repainted = x.grab(main->geometry);
            repainted.save(QString::fromStdString(dir + "/ping-uncovered.png"));
        }
        // Block 0 once before the restart and once after, then block 2: past every pause.
        int blockTwo = 0;
        for (const auto& f : report.value("frames").toArray())
            blockTwo += f.toObject().value("kind").toString() == "block" &&
                        f.toObject().value("index").toInt() == 2;
        if (blockTwo > 0)
            break;
        std::this_thread::sleep_for(kPingEvery);
    }
    x.uncover();
    std::printf("ping: %d sent, %d unanswered, longest %lld ms (idle %lld ms)\n", pings, unanswered,
                static_cast<long long>(longest.count()), static_cast<long long>(idlePing.count()));
    EXPECT_NE(lockedAt, Clock::time_point{}) << "no update-mode command; program output:\n"
                                             << ReadText(programLog);
    EXPECT_GE(CountFrames(sim.report(), "header"), 1) << "the header's pause was not reached";
    EXPECT_EQ(unanswered, 0) << "pings went unanswered for " << kPingLimit.count() << " ms";
    EXPECT_LT(longest, kAnswerWithin) << "a ping waited " << longest.count() << " ms";
    ASSERT_TRUE(uncovered) << "the pause was never reached";
    EXPECT_GE(BackgroundShare(repainted, background), kMinBackgroundShare)
        << "the window was not repainted once uncovered";
    EXPECT_TRUE(CaptionShown(repainted, kAguardeArea, background))
        << "no 'Aguarde...' once uncovered";
}

// Printer detection through the whole stack, against the emulator over RFC 2217.
#include "ToolRun.h"

#include "WindowChild.h"
#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "protocol/Frames.h"
#include "window/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using namespace std::chrono_literals;

namespace {

// At namespace scope because QApplication holds on to argc and argv for its whole life, so a local
// of SetUpTestSuite would be gone too early.
int g_argc = 1;
char g_arg0[] = "detection_e2e_test";
char* g_argv[] = {g_arg0, nullptr};

SimOptions Scenario(std::string json) {
    SimOptions options;
    options.scenarioJson = std::move(json);
    return options;
}

SimOptions Args(std::vector<std::string> args) {
    SimOptions options;
    options.args = std::move(args);
    return options;
}

class DetectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Application.Initialize(g_argc, g_argv); }
    // Each message box is recorded and answered with OK at once, so no modal dialog can stall a
    // test, and a test can assert that none appeared.
    void SetUp() override {
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            return IDOK;
        });
    }
    // The order matters: FormDestroy has to end detection while the window still exists, then the
    // window goes, and the hook, which captures this fixture, is cleared last. The window is null
    // if Start gave up before creating it.
    void TearDown() override {
        if (m_window) {
            m_window->FormDestroy(m_window.get());
            EXPECT_FALSE(m_window->DetectionRunning());
        }
        m_window.reset();
        fmMain = nullptr;
        SetMessageBoxHook({});
    }

    // The emulator must be up before the window is built, since the window then has to settle on
    // COM1 as its port. Detection needs no further call: the tests just wait for its effects.
    void Start(SimOptions options) {
        m_sim = std::make_unique<SimFixture>(std::move(options));
        ASSERT_TRUE(m_sim->ok()) << m_sim->error();
        m_window = std::make_unique<TfmMain>();
        ASSERT_TRUE(Spin([&] { return !m_window->LineBusy(); }, 10s)) << "no port list";
        ASSERT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->currentText(), "COM1");
    }
    // Serves the event loop (timer ticks, the detection thread's requests) until `done`.
    template <class Pred> bool Spin(Pred done, std::chrono::milliseconds limit) {
        // The condition is tested before the first event is served and once more after the limit,
        // so a change in the last round still counts. A condition that is always false makes this
        // a plain wait that keeps timers and the detection thread served, which a sleep would not.
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < limit.count())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
    // The colour is read by comparing the lamp's pixels with the window's three reference lamps;
    // grey is whatever matches none of them.
    QString Lamp() const {
        const QImage shown = FormChild<QLabel>(*m_window, "Led")->pixmap().toImage();
        if (shown == FormChild<QLabel>(*m_window, "LedVerde")->pixmap().toImage())
            return "green";
        if (shown == FormChild<QLabel>(*m_window, "LedAmarelo")->pixmap().toImage())
            return "yellow";
        if (shown == FormChild<QLabel>(*m_window, "LedVermelho")->pixmap().toImage())
            return "red";
        return "grey";
    }
    // Asks the timer rather than the lamp's visibility, which would depend on the moment within a
    // blink.
    bool Blinking() const { return FormChild<QTimer>(*m_window, "TimerNoImpr")->isActive(); }

    // Outlives the window: TearDown drops the window first, so the line still has its other end
    // while detection stops.
    std::unique_ptr<SimFixture> m_sim;
    std::unique_ptr<TfmMain> m_window;
    std::vector<MessageBoxRequest> m_boxes;
};

TEST_F(DetectionTest, AnsweringPrinterTurnsYellowThenGreenAndSteady) {
    Start({});
    EXPECT_TRUE(Spin([&] { return Lamp() == "yellow"; }, 3s));
    ASSERT_TRUE(Spin([&] { return Lamp() == "green"; }, 10s));
    EXPECT_FALSE(Blinking());
    EXPECT_TRUE(FormChild<QLabel>(*m_window, "Led")->isVisibleTo(m_window.get()));
    EXPECT_TRUE(m_window->PrinterIdentified());
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "02.10.00");
    EXPECT_TRUE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
    const QJsonObject report = m_sim->report();
    // The first attempt sends identify twice, so two frames and one version query mean that it
    // succeeded without a retry.
    EXPECT_EQ(CountFrames(report, "identify"), 2);
    EXPECT_EQ(CountFrames(report, "version"), 1);
    EXPECT_TRUE(m_boxes.empty());

    // Identified, the thread only watches CTS: nothing more goes out.
    Spin([] { return false; }, 500ms);
    EXPECT_EQ(CountFrames(m_sim->report(), "identify"), 2);
}

TEST_F(DetectionTest, SilentPrinterGetsSixAttemptsThenRed) {
    Start(Scenario(R"({"replies":[{"frame":"identify","reply":"silence","count":0}]})"));
    // 1.8 s settle, 4 s for the first attempt, then five of about 3.1 s each.
    ASSERT_TRUE(Spin([&] { return CountFrames(m_sim->report(), "identify") >= 7; }, 40s));
    // The seventh frame has only just gone out here, and its attempt still has to run out (about
    // 3.1 s) before the lamp can turn red.
    ASSERT_TRUE(Spin([&] { return Lamp() == "red"; }, 5s));
    Spin([] { return false; }, 1500ms); // no further attempt while CTS stays on
    const QJsonObject report = m_sim->report();
    EXPECT_EQ(CountFrames(report, "identify"), 7) << "twice on the first attempt, once after";
    EXPECT_EQ(CountFrames(report, "version"), 0);
    EXPECT_TRUE(Blinking());
    EXPECT_FALSE(m_window->PrinterIdentified());
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "");
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
}

TEST_F(DetectionTest, CtsOffShowsRedBlinkingAndThePrinterLost) {
    Start(Scenario(R"({"cts":[{"at_ms":0,"on":false}]})"));
    ASSERT_TRUE(Spin([&] { return Lamp() == "red"; }, 5s));
    EXPECT_TRUE(Blinking());
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "");
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
    // With CTS off from the start, red comes from the line alone: no probe is ever sent.
    EXPECT_EQ(CountFrames(m_sim->report(), "identify"), 0);
}

TEST_F(DetectionTest, WrongModelCodeIsNeverIdentified) {
    Start(Args({"--model-code", "px410"}));
    // This printer does answer, only with another model code, and draws at least twelve identify
    // frames where a silent one gets seven. The version query must still never follow.
    ASSERT_TRUE(Spin([&] { return CountFrames(m_sim->report(), "identify") >= 12; }, 20s));
    ASSERT_TRUE(Spin([&] { return Lamp() == "red"; }, 5s));
    EXPECT_EQ(CountFrames(m_sim->report(), "version"), 0);
    EXPECT_FALSE(m_window->PrinterIdentified());
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
}

TEST_F(DetectionTest, MissingVersionReplyIsAFailedAttemptAndNothingIsShown) {
    Start(Scenario(R"({"replies":[{"frame":"version","reply":"silence","count":0}]})"));
    // A second version query means the first attempt counted as failed and was retried.
    ASSERT_TRUE(Spin([&] { return CountFrames(m_sim->report(), "version") >= 2; }, 30s));
    EXPECT_FALSE(m_window->PrinterIdentified());
    EXPECT_NE(Lamp(), "green");
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "");
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
    // Identify was answered in these attempts, so this checks that an attempt failing at the
    // version step leaves no identity behind in the session.
    for (std::uint8_t b : m_window->Session().Snapshot().identity)
        EXPECT_EQ(b, 0);
}

TEST_F(DetectionTest, PortChangeWhileIdentifiedShowsTheChangeThenKeepsYellowSteady) {
    Start({});
    ASSERT_TRUE(Spin([&] { return Lamp() == "green"; }, 10s));
    FormChild<QComboBox>(*m_window, "cbSpeedPC")->setCurrentIndex(4); // 19200
    // The handler is called directly with the speed box as sender. No events are served before the
    // checks below, so they see the state the handler itself leaves.
    m_window->cbPortaChange(FormChild<QComboBox>(*m_window, "cbSpeedPC"));
    EXPECT_TRUE(m_boxes.empty());
    // While the line changes, nothing of the old outcome is offered.
    EXPECT_TRUE(m_window->LineBusy());
    EXPECT_EQ(Lamp(), "grey");
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "");
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
    ASSERT_TRUE(Spin([&] { return Lamp() == "yellow"; }, 3s));
    // One version query belongs to the first detection, so the second shows that the printer was
    // probed again after the change.
    ASSERT_TRUE(Spin([&] { return CountFrames(m_sim->report(), "version") >= 2; }, 10s));
    // Gives the lamp time to turn green, as it does after a first detection; here it must stay
    // yellow although the version and the button are back.
    Spin([] { return false; }, 1200ms);
    EXPECT_EQ(Lamp(), "yellow");
    EXPECT_FALSE(Blinking());
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "02.10.00");
    EXPECT_TRUE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
}

TEST_F(DetectionTest, StopDuringAProbeReturnsAfterTheExchangeWithItsRequestsServed) {
    Start(
        Scenario(R"({"replies":[{"frame":"version","reply":"slow","delay_ms":2500,"count":0}]})"));
    // Returns once the query has reached the emulator, with the reply still up to 2.5 s away, so
    // the stop below lands in the middle of an exchange.
    ASSERT_TRUE(Spin([&] { return CountFrames(m_sim->report(), "version") >= 1; }, 10s));
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "");
    QElapsedTimer waited;
    waited.start();
    m_window->StopDetection(); // the thread is waiting for the slow version reply
    // The reply is due 2500 ms after the query; the lower bound allows 1 s for noticing the query.
    // A stop that cut the exchange short would return sooner.
    EXPECT_GE(waited.elapsed(), 1500);
    EXPECT_LT(waited.elapsed(), 12000);
    EXPECT_FALSE(m_window->DetectionRunning());
    // The probe's success was handed to the window before the stop returned: it is shown.
    Spin([] { return false; }, 100ms);
    EXPECT_EQ(FormChild<QLabel>(*m_window, "lbVersion")->text(), "02.10.00");
    EXPECT_TRUE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
}

} // namespace

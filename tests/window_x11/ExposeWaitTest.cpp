// WaitUntilExposedAgain, in this process, on the platform it is built for: on a real X server
// (Xvfb, xcb, no window manager; ATUALIZA_EXPOSE_ON_X11) and offscreen, as the other window tests
// run. A change of window flags hides the window; after show() the wait must end as soon as the
// window system exposes it again, and must hold the operator's input back meanwhile.
#include "platform/Application.h"

#if ATUALIZA_EXPOSE_ON_X11
#include "X11Session.h"
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

using namespace platform;
using namespace std::chrono_literals;

namespace {

int g_argc = 1;
char g_arg0[] = "expose_wait_test";
char* g_argv[] = {g_arg0, nullptr};

constexpr std::chrono::milliseconds kLimit{5000};    // far beyond any real exposure
constexpr std::chrono::milliseconds kPromptly{2500}; // "did not wait the whole limit"
constexpr std::chrono::milliseconds kSettle{5000};   // the first show, events served

#if ATUALIZA_EXPOSE_ON_X11
#define EXPOSE_WAIT_TEST ExposeWaitX11Test
std::unique_ptr<XvfbServer> g_xvfb;
#else
#define EXPOSE_WAIT_TEST ExposeWaitOffscreenTest
#endif

class EXPOSE_WAIT_TEST : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#if ATUALIZA_EXPOSE_ON_X11
        g_xvfb = std::make_unique<XvfbServer>(
            ATUALIZA_BINARY_DIR "/tests/window_x11/expose-xvfb.log", 10s);
        ASSERT_TRUE(g_xvfb->ok()) << g_xvfb->error();
        ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 0);
#endif
        Application.Initialize(g_argc, g_argv);
    }

    void SetUp() override {
        m_window = std::make_unique<QWidget>();
        m_window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        m_window->setFixedSize(200, 120);
        m_button = new QPushButton(QStringLiteral("Atualizar"), m_window.get());
        auto* layout = new QVBoxLayout(m_window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_button);
        QObject::connect(m_button, &QPushButton::clicked, [this] { ++m_clicks; });
        m_window->show();
        QElapsedTimer settle;
        settle.start();
        while (!IsExposed(m_window.get()) && settle.elapsed() < kSettle.count())
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(IsExposed(m_window.get())) << "the window was never shown";
    }

    // What the update does to the window: the flag change hides it, show() brings it back.
    void ChangeFlagsAndShow() {
        m_window->setWindowFlag(Qt::WindowCloseButtonHint, false);
        ASSERT_FALSE(m_window->isVisible()) << "a flag change no longer hides the window";
        m_window->show();
    }

    std::unique_ptr<QWidget> m_window;
    QPushButton* m_button = nullptr;
    int m_clicks = 0;
};

} // namespace

TEST_F(EXPOSE_WAIT_TEST, EndsOnceTheWindowIsExposedAgainNotAtTheLimit) {
    ChangeFlagsAndShow();
    QElapsedTimer waited;
    waited.start();
    EXPECT_TRUE(WaitUntilExposedAgain(m_window.get(), kLimit));
    EXPECT_LT(waited.elapsed(), kPromptly.count());
    EXPECT_TRUE(m_window->isVisible());
#if ATUALIZA_EXPOSE_ON_X11
    // As the update does next: one repaint, then no events. It must reach the screen, where an
    // unpainted window shows the black root.
    m_window->repaint();
    XClient x(g_xvfb->display());
    ASSERT_TRUE(x.ok());
    const QImage shown = x.grab(QRect(m_window->mapToGlobal(QPoint(0, 0)), m_window->size()));
    ASSERT_FALSE(shown.isNull());
    int black = 0;
    for (int y = 0; y < shown.height(); ++y)
        for (int px = 0; px < shown.width(); ++px)
            black += shown.pixel(px, y) == qRgb(0, 0, 0);
    EXPECT_LT(black, shown.width() * shown.height() / 2) << "the window is not painted on screen";
#endif
}

#if ATUALIZA_EXPOSE_ON_X11
TEST_F(EXPOSE_WAIT_TEST, HoldsTheOperatorsClickBackUntilTheWaitIsOver) {
    // A click the X server has already sent, but that the application has not yet served.
    XClient x(g_xvfb->display());
    ASSERT_TRUE(x.ok());
    const QPoint centre = m_window->mapToGlobal(m_window->rect().center());
    x.click(centre);

    ChangeFlagsAndShow();
    EXPECT_TRUE(WaitUntilExposedAgain(m_window.get(), kLimit));
    EXPECT_EQ(m_clicks, 0) << "the click reached the window during the wait";

    // The click was real and waiting: served afterwards, it arrives.
    QElapsedTimer served;
    served.start();
    while (m_clicks == 0 && served.elapsed() < kSettle.count())
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(m_clicks, 1);
}
#endif

// The main window offscreen: layout, start-up sequence, port changes and the status lamp.
#include "Configuracao.h"
#include "Main.h"
#include "Serial_new.h"
#include "platform/Application.h"
#include "protocol/Frames.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace platform;

namespace {

int g_argc = 1;
char g_arg0[] = "window_test";
char* g_argv[] = {g_arg0, nullptr};

// A pseudo-terminal whose slave path stands in for a serial device.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        int slaveFd = -1;
        char name[256] = {};
        if (openpty(&master, &slaveFd, name, nullptr, nullptr) == 0) {
            slave = name;
            ::close(slaveFd);
        }
    }
    ~Pty() {
        if (master >= 0)
            ::close(master);
    }
};

void MapPorts(const std::vector<std::pair<int, std::string>>& mapped) {
    for (int n = 1; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "", 1);
    for (const auto& [n, device] : mapped)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), device.c_str(), 1);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Application.Initialize(g_argc, g_argv); }
    void SetUp() override {
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            return IDOK;
        });
        PrinterIdentified = false;
    }
    void TearDown() override {
        m_window.reset(); // FormDestroy: detection stopped, port closed
        fmMain = nullptr;
        SetMessageBoxHook({});
        EXPECT_FALSE(PortHandle);
        EXPECT_FALSE(DetectionRunning());
    }
    void Create() {
        m_window = std::make_unique<TfmMain>();
        ASSERT_EQ(fmMain, m_window.get());
    }
    // Runs the event loop until `done` or about `ms` milliseconds.
    template <class Pred> bool Spin(Pred done, int ms = 3000) {
        for (int i = 0; i < ms / 10 && !done(); ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            ::usleep(10000);
        }
        return done();
    }
    std::unique_ptr<TfmMain> m_window;
    std::vector<MessageBoxRequest> m_boxes;
};

struct Placement {
    const char* name;
    int x, y, w, h;
    bool autoSized; // labels size themselves to their text
};

TEST_F(WindowTest, LayoutTextsFontsAndStatesMatchTheForm) {
    MapPorts({});
    Create();
    TfmMain& w = *m_window;
    EXPECT_EQ(w.windowTitle(), "TALVIK TECNOLOGIA");
    EXPECT_EQ(w.size(), QSize(353, 358));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    const Qt::WindowFlags flags = w.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    const Placement table[] = {
        {"Bevel3", 16, 48, 313, 78, false},       {"Label1", 90, 57, 182, 19, true},
        {"Label2", 42, 133, 141, 19, true},       {"lbVersion", 192, 133, 62, 19, true},
        {"Led", 14, 132, 22, 20, false},          {"LedAmarelo", 264, 133, 22, 20, false},
        {"LedVermelho", 288, 133, 22, 20, false}, {"LedVerde", 312, 133, 22, 20, false},
        {"lbMain", 16, 6, 47, 18, true},          {"lbRelease", 9, 338, 107, 18, true},
        {"lbAguarde", 17, 310, 77, 19, true},     {"ProgressBar", 32, 308, 145, 25, false},
        {"btEnviar", 198, 308, 145, 43, false},   {"cbPorta", 35, 88, 121, 27, false},
        {"cbSpeedPC", 171, 88, 110, 27, false},   {"StaticText1", 16, 162, 313, 127, false},
    };
    // Children in creation order, as the form creates them.
    std::vector<QString> order;
    for (QObject* child : w.children())
        if (child->isWidgetType())
            order.push_back(child->objectName());
    ASSERT_EQ(order.size(), std::size(table));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Placement& p = table[i];
        SCOPED_TRACE(p.name);
        EXPECT_EQ(order[i], p.name);
        auto* widget = w.findChild<QWidget*>(p.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->pos(), QPoint(p.x, p.y));
        if (!p.autoSized) {
            EXPECT_EQ(widget->size(), QSize(p.w, p.h));
        }
    }

    struct FontRow {
        QWidget* widget;
        int pixels;
    };
    for (const FontRow& f : {FontRow{w.Label1, 16},
                             {w.Label2, 16},
                             {w.lbVersion, 16},
                             {w.lbAguarde, 16},
                             {w.cbPorta, 16},
                             {w.cbSpeedPC, 16},
                             {w.lbMain, 15},
                             {w.lbRelease, 15},
                             {w.btEnviar, 19},
                             {w.StaticText1, 12}}) {
        SCOPED_TRACE(f.widget->objectName().toStdString());
        EXPECT_EQ(f.widget->font().pixelSize(), f.pixels);
        EXPECT_TRUE(f.widget->font().bold());
        EXPECT_EQ(f.widget->font().family(), "Arial");
    }

    EXPECT_EQ(w.Label1->text(), " Porta de Comunicação ");
    EXPECT_EQ(w.Label2->text(), "Versão Detectada:");
    EXPECT_EQ(w.lbVersion->text(), "");
    EXPECT_EQ(w.lbRelease->text(), "VERSÃO FINAL");
    EXPECT_EQ(w.lbAguarde->text(), "Aguarde...");
    EXPECT_EQ(w.btEnviar->text(), "Atualizar");
    EXPECT_EQ(w.lbMain->text(), "        Atualiza impressora para V.02.60.05\n"
                                "            SOMENTE PX410 NET / NET-e");
    EXPECT_GT(w.lbMain->height(), 30) << "the banner shows on two lines";
    EXPECT_EQ(WarningText().size(), 278);
    EXPECT_EQ(w.StaticText1->text(), QString(WarningText()).replace("\r\n", "\n"));
    EXPECT_EQ(w.StaticText1->frameShape(), QFrame::NoFrame);
    for (QLabel* label : {w.Label1, w.lbVersion, w.StaticText1, w.lbMain})
        EXPECT_EQ(label->textFormat(), Qt::PlainText);

    QStringList speeds;
    for (int i = 0; i < w.cbSpeedPC->count(); ++i)
        speeds << w.cbSpeedPC->itemText(i);
    EXPECT_EQ(speeds, QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600",
                                   "115200", "230400"}));
    EXPECT_EQ(w.cbSpeedPC->currentText(), "9600");

    EXPECT_FALSE(w.btEnviar->isEnabled());
    EXPECT_TRUE(w.Led->isVisibleTo(&w));
    for (QWidget* hidden :
         {static_cast<QWidget*>(w.LedAmarelo), static_cast<QWidget*>(w.LedVermelho),
          static_cast<QWidget*>(w.LedVerde), static_cast<QWidget*>(w.lbAguarde),
          static_cast<QWidget*>(w.ProgressBar)})
        EXPECT_FALSE(hidden->isVisibleTo(&w)) << hidden->objectName().toStdString();
    EXPECT_EQ(w.ProgressBar->minimum(), 0);
    EXPECT_EQ(w.ProgressBar->maximum(), 100);
    EXPECT_TRUE(w.TimerNoImpr->isActive());
    EXPECT_EQ(w.TimerNoImpr->interval(), 500);

    // Red in the form, blue once shown.
    EXPECT_EQ(w.lbMain->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    w.show();
    for (QLabel* label : {w.lbMain, w.lbRelease})
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(32, 112, 255));

    // Tab order: ports, speeds, the button (widgets that take no focus are passed over).
    auto nextFocus = [](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus && next != from)
            next = next->nextInFocusChain();
        return next;
    };
    EXPECT_EQ(nextFocus(w.cbPorta), w.cbSpeedPC);
    EXPECT_EQ(nextFocus(w.cbSpeedPC), w.btEnviar);
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(WindowTest, StartUpListsOpenablePortsAndOpensTheFirstAt9600) {
    Pty com3, com5;
    MapPorts({{3, com3.slave}, {5, com5.slave}, {7, "/dev/nonexistent-atualiza"}});
    Create();
    ASSERT_EQ(m_window->cbPorta->count(), 2);
    EXPECT_EQ(m_window->cbPorta->itemText(0), "COM3");
    EXPECT_EQ(m_window->cbPorta->itemText(1), "COM5");
    EXPECT_EQ(m_window->cbPorta->currentIndex(), 0);
    EXPECT_EQ(m_window->cbSpeedPC->currentText(), "9600");
    ASSERT_TRUE(PortHandle);
    EXPECT_TRUE(DetectionRunning());
    termios settings{};
    ASSERT_EQ(tcgetattr(com3.master, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B9600);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(WindowTest, NoPortAtAllStartsQuietlyAndDetectionReportsThePrinterLost) {
    MapPorts({});
    Create();
    EXPECT_EQ(m_window->cbPorta->count(), 0);
    EXPECT_EQ(m_window->cbPorta->currentIndex(), -1);
    EXPECT_FALSE(PortHandle);
    EXPECT_TRUE(DetectionRunning());
    EXPECT_TRUE(m_boxes.empty());
    // CTS reads off without a port: the detection thread asks for the red lamp.
    EXPECT_TRUE(Spin([&] {
        return m_window->Led->pixmap().toImage() == m_window->LedVermelho->pixmap().toImage();
    }));

    // A speed chosen with no port selected names no port in the box.
    m_window->cbSpeedPC->setCurrentIndex(7);
    m_window->cbPortaChange(m_window->cbSpeedPC);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "Erro ao abrir porta .");
    EXPECT_EQ(m_boxes[0].caption, "Erro");
    EXPECT_EQ(m_boxes[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(DetectionRunning());
}

TEST_F(WindowTest, PortChangeReopensAtTheChosenSpeedOrReportsTheFailure) {
    Pty com3, com4;
    MapPorts({{3, com3.slave}, {4, com4.slave}});
    Create();
    ASSERT_EQ(m_window->cbPorta->count(), 2);

    m_window->cbSpeedPC->setCurrentIndex(7); // 115200
    m_window->cbPortaChange(m_window->cbSpeedPC);
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_TRUE(DetectionRunning());
    termios settings{};
    ASSERT_EQ(tcgetattr(com3.master, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B115200);

    // COM4's device vanishes: one box naming it, nothing open, no detection.
    ::setenv("ATUALIZA_COM4", "/dev/nonexistent-atualiza", 1);
    m_window->cbPorta->setCurrentIndex(1);
    m_window->cbPortaChange(m_window->cbPorta);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "Erro ao abrir porta COM4.");
    EXPECT_FALSE(PortHandle);
    EXPECT_FALSE(DetectionRunning());
}

TEST_F(WindowTest, LampBlinksUntilIdentifiedThenTurnsGreenAndStops) {
    MapPorts({});
    Create();
    StopDetection(); // drive the lamp by hand
    TfmMain& w = *m_window;
    const QImage grey = w.Led->pixmap().toImage();
    EXPECT_NE(grey, w.LedVermelho->pixmap().toImage());

    w.TimerNoImprTimer(w.TimerNoImpr);
    EXPECT_FALSE(w.Led->isVisibleTo(&w));
    w.SetLedPicture(w.LedAmarelo); // set while hidden: shows at the next tick
    EXPECT_FALSE(w.Led->isVisibleTo(&w));
    w.TimerNoImprTimer(w.TimerNoImpr);
    EXPECT_TRUE(w.Led->isVisibleTo(&w));
    EXPECT_EQ(w.Led->pixmap().toImage(), w.LedAmarelo->pixmap().toImage());

    w.TimerNoImprTimer(w.TimerNoImpr); // hidden again
    PrinterIdentified = true;
    w.TimerNoImprTimer(w.TimerNoImpr); // same tick: visible, green, stopped
    EXPECT_TRUE(w.Led->isVisibleTo(&w));
    EXPECT_EQ(w.Led->pixmap().toImage(), w.LedVerde->pixmap().toImage());
    EXPECT_FALSE(w.TimerNoImpr->isActive());

    // Enabling a running timer does not restart its rhythm; enabling a stopped one starts it.
    w.EnableStatusTimer();
    EXPECT_TRUE(w.TimerNoImpr->isActive());
    const int remaining = w.TimerNoImpr->remainingTime();
    ::usleep(100000);
    w.EnableStatusTimer();
    EXPECT_LT(w.TimerNoImpr->remainingTime(), remaining);
}

TEST_F(WindowTest, VersionLabelShowsTheLineBytesAsPlainText) {
    MapPorts({});
    Create();
    StopDetection();
    TfmMain& w = *m_window;
    struct Row {
        const char* bytes; // 9 bytes of DetectedVersion
        QString shown;
    };
    const Row rows[] = {
        {"02.10.00\0", "02.10.00"},         {"02.10\0\0\0\0", "02.10"},
        {"99999\0\0\0\0", "99999"},         {"<b>x</b>9", "<b>x</b>9"}, // never markup
        {"12345678\xE9", "12345678\u00E9"},                             // one byte, one character
    };
    for (const Row& r : rows) {
        std::memcpy(DetectedVersion, r.bytes, kVersionLength);
        w.ShowPrinterFound();
        EXPECT_EQ(w.lbVersion->text(), r.shown);
        EXPECT_EQ(w.lbVersion->textFormat(), Qt::PlainText);
        EXPECT_TRUE(w.btEnviar->isEnabled());
    }
    w.ShowPrinterLost();
    EXPECT_EQ(w.lbVersion->text(), "");
    EXPECT_FALSE(w.btEnviar->isEnabled());
    std::memset(DetectedVersion, 0, sizeof DetectedVersion);
}

} // namespace

namespace {

TEST(PortOpenAdviceTest, SaysWhyAndWhatToDo) {
    struct Row {
        int errnum;
        const char* expect;
    };
    const Row rows[] = {{EACCES, "dialout"},
                        {EBUSY, "another program holds the port"},
                        {ENOENT, "device is gone"},
                        {ECONNREFUSED, "network serial server"},
                        {0, "COM1: no device"}};
    for (const Row& r : rows) {
        const std::string line = PortOpenAdvice(r.errnum, "COM1: no device");
        EXPECT_EQ(line.rfind("atualiza: COM1: no device", 0), 0u) << line;
        EXPECT_NE(line.find(r.expect), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

} // namespace

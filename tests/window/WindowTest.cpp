// The main window offscreen: layout, start-up sequence, port changes and the status lamp.
#include "ChildEnv.h"
#include "WindowChild.h"
#include "detection/PrinterDetection.h"
#include "firmware/FirmwareImage.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/LineWriter.h"
#include "ports/MachinePorts.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"
#include "protocol/Frames.h"
#include "window/MainWindow.h"

#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
    }
    void TearDown() override {
        if (m_window) {
            m_window->FormDestroy(m_window.get()); // detection stopped, port closed
            m_portOpenAtEnd = m_window->PortOpen();
            m_detectingAtEnd = m_window->DetectionRunning();
        }
        m_window.reset();
        fmMain = nullptr;
        SetMessageBoxHook({});
        EXPECT_FALSE(m_portOpenAtEnd);
        EXPECT_FALSE(m_detectingAtEnd);
    }
    void Create() {
        m_window = std::make_unique<TfmMain>();
        ASSERT_EQ(fmMain, m_window.get());
        ASSERT_TRUE(LineSettled()) << "the start-up survey never ended";
    }
    // Runs the event loop until the line keeper has done the window's last change.
    bool LineSettled() {
        return Spin([&] { return !m_window->LineBusy(); }, 15000);
    }
    void Change(const char* combo) {
        m_window->cbPortaChange(FormChild<QComboBox>(*m_window, combo));
        EXPECT_TRUE(LineSettled()) << "the change never ended";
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
    bool m_portOpenAtEnd = false;
    bool m_detectingAtEnd = false;
};

// A printer found at `version`, as detection would have left it in the session.
void RememberVersion(PrinterSession& session, const char* version) {
    PrinterSession::Identification printer;
    std::memcpy(printer.version.data(), version, std::strlen(version));
    session.Remember(printer);
}

DetectionEvent Event(DetectionEvent::Kind kind) {
    return {kind};
}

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
    for (const FontRow& f : {FontRow{FormChild<QLabel>(w, "Label1"), 16},
                             {FormChild<QLabel>(w, "Label2"), 16},
                             {FormChild<QLabel>(w, "lbVersion"), 16},
                             {FormChild<QLabel>(w, "lbAguarde"), 16},
                             {FormChild<QComboBox>(w, "cbPorta"), 16},
                             {FormChild<QComboBox>(w, "cbSpeedPC"), 16},
                             {FormChild<QLabel>(w, "lbMain"), 15},
                             {FormChild<QLabel>(w, "lbRelease"), 15},
                             {FormChild<QPushButton>(w, "btEnviar"), 19},
                             {FormChild<QLabel>(w, "StaticText1"), 12}}) {
        SCOPED_TRACE(f.widget->objectName().toStdString());
        EXPECT_EQ(f.widget->font().pixelSize(), f.pixels);
        EXPECT_TRUE(f.widget->font().bold());
        EXPECT_EQ(f.widget->font().family(), "Arial");
    }

    EXPECT_EQ(FormChild<QLabel>(w, "Label1")->text(), " Porta de Comunicação ");
    EXPECT_EQ(FormChild<QLabel>(w, "Label2")->text(), "Versão Detectada:");
    EXPECT_EQ(FormChild<QLabel>(w, "lbVersion")->text(), "");
    // A build with the test image says so where a real one says it is the final version.
    EXPECT_EQ(FormChild<QLabel>(w, "lbRelease")->text(),
              FirmwareIsPlaceholder ? "IMAGEM DE TESTE" : "VERSÃO FINAL");
    EXPECT_EQ(FormChild<QLabel>(w, "lbAguarde")->text(), "Aguarde...");
    EXPECT_EQ(FormChild<QPushButton>(w, "btEnviar")->text(), "Atualizar");
    EXPECT_EQ(FormChild<QLabel>(w, "lbMain")->text(),
              "        Atualiza impressora para V.02.60.05\n"
              "            SOMENTE PX410 NET / NET-e");
    EXPECT_GT(FormChild<QLabel>(w, "lbMain")->height(), 30) << "the banner shows on two lines";
    EXPECT_EQ(WarningText().size(), 278);
    EXPECT_EQ(FormChild<QLabel>(w, "StaticText1")->text(),
              QString(WarningText()).replace("\r\n", "\n"));
    EXPECT_EQ(FormChild<QLabel>(w, "StaticText1")->frameShape(), QFrame::NoFrame);
    for (QLabel* label : {FormChild<QLabel>(w, "Label1"), FormChild<QLabel>(w, "lbVersion"),
                          FormChild<QLabel>(w, "StaticText1"), FormChild<QLabel>(w, "lbMain")})
        EXPECT_EQ(label->textFormat(), Qt::PlainText);

    QStringList speeds;
    for (int i = 0; i < FormChild<QComboBox>(w, "cbSpeedPC")->count(); ++i)
        speeds << FormChild<QComboBox>(w, "cbSpeedPC")->itemText(i);
    EXPECT_EQ(speeds, QStringList({"1200", "2400", "4800", "9600", "19200", "38400", "57600",
                                   "115200", "230400"}));
    EXPECT_EQ(FormChild<QComboBox>(w, "cbSpeedPC")->currentText(), "9600");

    EXPECT_FALSE(FormChild<QPushButton>(w, "btEnviar")->isEnabled());
    EXPECT_TRUE(FormChild<QLabel>(w, "Led")->isVisibleTo(&w));
    for (QWidget* hidden : {static_cast<QWidget*>(FormChild<QLabel>(w, "LedAmarelo")),
                            static_cast<QWidget*>(FormChild<QLabel>(w, "LedVermelho")),
                            static_cast<QWidget*>(FormChild<QLabel>(w, "LedVerde")),
                            static_cast<QWidget*>(FormChild<QLabel>(w, "lbAguarde")),
                            static_cast<QWidget*>(FormChild<QProgressBar>(w, "ProgressBar"))})
        EXPECT_FALSE(hidden->isVisibleTo(&w)) << hidden->objectName().toStdString();
    EXPECT_EQ(FormChild<QProgressBar>(w, "ProgressBar")->minimum(), 0);
    EXPECT_EQ(FormChild<QProgressBar>(w, "ProgressBar")->maximum(), 100);
    EXPECT_TRUE(FormChild<QTimer>(w, "TimerNoImpr")->isActive());
    EXPECT_EQ(FormChild<QTimer>(w, "TimerNoImpr")->interval(), 500);

    // Red in the form, blue once shown.
    EXPECT_EQ(FormChild<QLabel>(w, "lbMain")->palette().color(QPalette::WindowText),
              QColor(255, 0, 0));
    w.show();
    for (QLabel* label : {FormChild<QLabel>(w, "lbMain"), FormChild<QLabel>(w, "lbRelease")})
        EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(32, 112, 255));

    // Tab order: ports, speeds, the button (widgets that take no focus are passed over).
    auto nextFocus = [](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (next->focusPolicy() == Qt::NoFocus && next != from)
            next = next->nextInFocusChain();
        return next;
    };
    EXPECT_EQ(nextFocus(FormChild<QComboBox>(w, "cbPorta")), FormChild<QComboBox>(w, "cbSpeedPC"));
    EXPECT_EQ(nextFocus(FormChild<QComboBox>(w, "cbSpeedPC")),
              FormChild<QPushButton>(w, "btEnviar"));
    EXPECT_FALSE(w.windowIcon().isNull());
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(WindowTest, StartUpListsOpenablePortsAndOpensTheFirstAt9600) {
    Pty com3, com5;
    MapPorts({{3, com3.slave}, {5, com5.slave}, {7, "/dev/nonexistent-atualiza"}});
    Create();
    ASSERT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(), 2);
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->itemText(0), "COM3");
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->itemText(1), "COM5");
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->currentIndex(), 0);
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbSpeedPC")->currentText(), "9600");
    ASSERT_TRUE(m_window->PortOpen());
    EXPECT_TRUE(m_window->DetectionRunning());
    termios settings{};
    ASSERT_EQ(tcgetattr(com3.master, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B9600);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(WindowTest, TwoNamesForOneDeviceAreBothListedAsBefore) {
    Pty com1;
    char dir[] = "/tmp/atualiza-alias-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string alias = std::string(dir) + "/by-id-printer";
    ASSERT_EQ(::symlink(com1.slave.c_str(), alias.c_str()), 0);
    MapPorts({{1, com1.slave}, {2, alias}});
    Create();
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(),
              2); // probed once, not twice at the same moment
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->currentIndex(), 0);
    EXPECT_TRUE(m_window->PortOpen());
    m_window.reset();
    fmMain = nullptr;
    std::filesystem::remove_all(dir);
}

TEST_F(WindowTest, NoPortAtAllStartsQuietlyAndDetectionReportsThePrinterLost) {
    MapPorts({});
    Create();
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(), 0);
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->currentIndex(), -1);
    EXPECT_FALSE(m_window->PortOpen());
    EXPECT_TRUE(m_window->DetectionRunning());
    EXPECT_TRUE(m_boxes.empty());
    // CTS reads off without a port: the detection thread asks for the red lamp.
    EXPECT_TRUE(Spin([&] {
        return FormChild<QLabel>(*m_window, "Led")->pixmap().toImage() ==
               FormChild<QLabel>(*m_window, "LedVermelho")->pixmap().toImage();
    }));

    // A speed chosen with no port selected names no port in the box.
    FormChild<QComboBox>(*m_window, "cbSpeedPC")->setCurrentIndex(7);
    Change("cbSpeedPC");
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "Erro ao abrir porta .");
    EXPECT_EQ(m_boxes[0].caption, "Erro");
    EXPECT_EQ(m_boxes[0].flags, MB_OK | MB_ICONERROR);
    EXPECT_FALSE(m_window->DetectionRunning());
}

TEST_F(WindowTest, PortChangeReopensAtTheChosenSpeedOrReportsTheFailure) {
    Pty com3, com4;
    MapPorts({{3, com3.slave}, {4, com4.slave}});
    Create();
    ASSERT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(), 2);

    FormChild<QComboBox>(*m_window, "cbSpeedPC")->setCurrentIndex(7); // 115200
    Change("cbSpeedPC");
    EXPECT_TRUE(m_boxes.empty());
    EXPECT_TRUE(m_window->DetectionRunning());
    termios settings{};
    ASSERT_EQ(tcgetattr(com3.master, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B115200);

    // COM4's device vanishes: one box naming it, nothing open, no detection.
    ::setenv("ATUALIZA_COM4", "/dev/nonexistent-atualiza", 1);
    FormChild<QComboBox>(*m_window, "cbPorta")->setCurrentIndex(1);
    Change("cbPorta");
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, "Erro ao abrir porta COM4.");
    EXPECT_FALSE(m_window->PortOpen());
    EXPECT_FALSE(m_window->DetectionRunning());

    // A change made while another is under way replaces it: the vanished COM4 is never tried,
    // so no box, and COM3 ends open at the speed chosen last.
    FormChild<QComboBox>(*m_window, "cbPorta")->setCurrentIndex(0);
    m_window->cbPortaChange(FormChild<QComboBox>(*m_window, "cbPorta"));
    FormChild<QComboBox>(*m_window, "cbPorta")->setCurrentIndex(1);
    m_window->cbPortaChange(FormChild<QComboBox>(*m_window, "cbPorta"));
    FormChild<QComboBox>(*m_window, "cbPorta")->setCurrentIndex(0);
    FormChild<QComboBox>(*m_window, "cbSpeedPC")->setCurrentIndex(4); // 19200
    m_window->cbPortaChange(FormChild<QComboBox>(*m_window, "cbSpeedPC"));
    EXPECT_TRUE(m_window->LineBusy());
    EXPECT_FALSE(FormChild<QPushButton>(*m_window, "btEnviar")->isEnabled());
    ASSERT_TRUE(LineSettled());
    EXPECT_EQ(m_boxes.size(), 1u) << "a change that was replaced still opened its port";
    EXPECT_TRUE(m_window->PortOpen());
    EXPECT_TRUE(m_window->DetectionRunning());
    ASSERT_EQ(tcgetattr(com3.master, &settings), 0);
    EXPECT_EQ(cfgetospeed(&settings), B19200);
}

TEST_F(WindowTest, LampBlinksUntilIdentifiedThenTurnsGreenAndStops) {
    MapPorts({});
    Create();
    m_window->StopDetection(); // drive the lamp by hand
    TfmMain& w = *m_window;
    const QImage grey = FormChild<QLabel>(w, "Led")->pixmap().toImage();
    EXPECT_NE(grey, FormChild<QLabel>(w, "LedVermelho")->pixmap().toImage());

    w.TimerNoImprTimer(FormChild<QTimer>(w, "TimerNoImpr"));
    EXPECT_FALSE(FormChild<QLabel>(w, "Led")->isVisibleTo(&w));
    w.ShowDetection(Event(DetectionEvent::Kind::Settling)); // while hidden: shows at the next tick
    EXPECT_FALSE(FormChild<QLabel>(w, "Led")->isVisibleTo(&w));
    w.TimerNoImprTimer(FormChild<QTimer>(w, "TimerNoImpr"));
    EXPECT_TRUE(FormChild<QLabel>(w, "Led")->isVisibleTo(&w));
    EXPECT_EQ(FormChild<QLabel>(w, "Led")->pixmap().toImage(),
              FormChild<QLabel>(w, "LedAmarelo")->pixmap().toImage());

    w.TimerNoImprTimer(FormChild<QTimer>(w, "TimerNoImpr")); // hidden again
    w.ShowDetection(Event(DetectionEvent::Kind::Found));
    w.TimerNoImprTimer(FormChild<QTimer>(w, "TimerNoImpr")); // same tick: visible, green, stopped
    EXPECT_TRUE(FormChild<QLabel>(w, "Led")->isVisibleTo(&w));
    EXPECT_EQ(FormChild<QLabel>(w, "Led")->pixmap().toImage(),
              FormChild<QLabel>(w, "LedVerde")->pixmap().toImage());
    EXPECT_FALSE(FormChild<QTimer>(w, "TimerNoImpr")->isActive());

    // A failed attempt enables the timer: a running one keeps its rhythm, a stopped one starts.
    w.ShowDetection(Event(DetectionEvent::Kind::AttemptFailed));
    EXPECT_TRUE(FormChild<QTimer>(w, "TimerNoImpr")->isActive());
    const int remaining = FormChild<QTimer>(w, "TimerNoImpr")->remainingTime();
    ::usleep(100000);
    w.ShowDetection(Event(DetectionEvent::Kind::AttemptFailed));
    EXPECT_LT(FormChild<QTimer>(w, "TimerNoImpr")->remainingTime(), remaining);
}

// Whoever starts the tool from a terminal reads why each configured port is missing.
TEST_F(WindowTest, StartUpWritesOneLinePerPortThatCannotBeOpened) {
    Pty com1;
    MapPorts({{1, com1.slave},
              {2, "/dev/nonexistent-atualiza"},
              {3, "rfc2217://127.0.0.1:1"}, // nothing listens there
              {5, "not-a-device"}});
    char path[] = "/tmp/atualiza-stderr-XXXXXX";
    const int capture = ::mkstemp(path);
    ASSERT_GE(capture, 0);
    ::unlink(path);
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(capture, 2);
    Create();
    std::fflush(stderr);
    platform::StderrLines().Flush(std::chrono::seconds(5)); // the lines go out on a thread
    ::dup2(saved, 2);
    ::close(saved);
    std::string text(8192, '\0');
    const ssize_t n = ::pread(capture, text.data(), text.size(), 0);
    ::close(capture);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_NE(lines[0].find("COM2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("o dispositivo sumiu"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("COM3"), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("servidor serial de rede"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("COM5"), std::string::npos) << lines[2];
    EXPECT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(), 1);
    EXPECT_TRUE(m_window->PortOpen());
}

// The child half of the permission test: disabled, so that it runs only when the parent starts it
// as another user.
TEST_F(WindowTest, DISABLED_PermissionChild) {
    const char* out = std::getenv("ATUALIZA_PERMISSION_CHILD");
    ASSERT_NE(out, nullptr) << "started by PermissionProblemIsShownOnceInABox";
    Create();
    Spin([] { return false; }, 300);
    std::FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    for (const auto& box : m_boxes)
        std::fprintf(f, "%s|%s|%u\n", box.caption.toStdString().c_str(),
                     QString(box.text).replace('\n', ' ').toStdString().c_str(), box.flags);
    std::fclose(f);
}

// Runs this test program's DISABLED_PermissionChild as a user who may not open `denied`.
std::string RunAsUnprivileged(const std::vector<std::pair<int, std::string>>& ports) {
    char out[] = "/tmp/atualiza-perm-XXXXXX";
    const int fd = ::mkstemp(out);
    if (fd < 0)
        return "mkstemp failed";
    ::fchmod(fd, 0666);
    ::close(fd);
    // As root the child is nobody, who may not read the checkout: it takes the sanitizers'
    // suppressions from copies. Built before fork: after it, the child only reads them.
    const SharedSuppressions suppressions;
    if (!suppressions.error().empty()) {
        ::unlink(out);
        return suppressions.error();
    }
    ChildEnv env = MakeChildEnv({.platform = "offscreen"});
    suppressions.applyTo(env);
    for (int n = 1; n <= 8; ++n)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    for (const auto& [n, device] : ports)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), device});
    env.set.push_back({"ATUALIZA_PERMISSION_CHILD", out});
    EnvBlock envp(env);
    const pid_t child = ::fork();
    if (child == 0) {
        if (::geteuid() == 0) {
            const gid_t nogroup = 65534;
            if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
        }
        // Nor its folder: the child starts from one anybody may enter.
        if (::chdir("/") != 0)
            ::_exit(5);
        char filter[] = "--gtest_filter=WindowTest.DISABLED_PermissionChild";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter, disabled, nullptr};
        ::execve(self, argv, envp.get());
        ::_exit(4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: " + std::to_string(status) + " " + text.str();
    return text.str();
}

TEST_F(WindowTest, PermissionProblemIsShownOnceInABoxWhenNoPortCanBeOpened) {
    Pty denied, allowed;
    // As root, only another user meets the permission check; as a user, mode 000 does it.
    ASSERT_EQ(::chmod(denied.slave.c_str(), ::geteuid() == 0 ? 0600 : 0), 0);
    ::chmod(allowed.slave.c_str(), 0666);

    const std::string alone = RunAsUnprivileged({{1, denied.slave}});
    std::vector<std::string> boxes;
    std::istringstream lines(alone);
    for (std::string line; std::getline(lines, line);)
        boxes.push_back(line);
    ASSERT_EQ(boxes.size(), 1u) << alone;
    EXPECT_EQ(boxes[0].rfind("Aviso|", 0), 0u) << boxes[0];
    EXPECT_NE(boxes[0].find(denied.slave + " (COM1)"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("dialout"), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("|48"), std::string::npos) << boxes[0]; // warning icon

    // A port that can be opened: no box, the denied one goes to stderr only.
    EXPECT_EQ(RunAsUnprivileged({{1, denied.slave}, {2, allowed.slave}}), "");
}

// A clock whose pauses are short, so an update reaches its header in a moment; replies are
// still awaited in real time, as they come over real pseudo-terminals.
class ShortPauses final : public ClockSource {
public:
    std::uint32_t tickCount() override { return RealClock().tickCount(); }
    void sleep(std::uint32_t ms) override { RealClock().sleep(std::min<std::uint32_t>(ms, 50)); }
    void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::uint32_t ms) override {
        RealClock().waitOn(cv, lock, ms);
    }
};

// Plays the printer on a pty master until told to stop: answers the queries and the update-mode
// command (calling `onUpdateMode` first), and refuses the header, which ends the update.
class PtyPrinter {
public:
    PtyPrinter(int master, std::function<void()> onUpdateMode)
        : m_master(master), m_onUpdateMode(std::move(onUpdateMode)), m_thread([this] { Run(); }) {}
    ~PtyPrinter() {
        m_stop = true;
        m_thread.join();
    }
    bool headerSeen() const { return m_header; }

private:
    void Reply(std::vector<std::uint8_t> bytes) {
        (void)!::write(m_master, bytes.data(), bytes.size());
    }
    void Run() {
        std::vector<std::uint8_t> in;
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                ::usleep(10000); // a closed slave hangs the master up until it is reopened
                continue;
            }
            std::uint8_t buf[2048];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                continue;
            in.insert(in.end(), buf, buf + n);
            while (!in.empty()) {
                std::size_t used = 0;
                if (in[0] == ESC && in.size() >= 2 && in[1] == 0xC7) {
                    std::vector<std::uint8_t> reply(31, 0);
                    std::memcpy(reply.data() + 1, "02.50.00", 8);
                    Reply(reply);
                    used = 2;
                } else if (in[0] == ESC && in.size() >= 2 && in[1] == 0xE5) {
                    std::vector<std::uint8_t> reply(11, '0');
                    reply[10] = '2';
                    Reply(reply);
                    used = 2;
                } else if (in[0] == FS && in.size() >= kUpdateModeCommandLength) {
                    m_onUpdateMode();
                    Reply({ACK});
                    used = kUpdateModeCommandLength;
                } else if (in[0] == STX && in.size() >= kHeaderFrameLength) {
                    m_header = true;
                    Reply({NAK, 0x04});
                    used = kHeaderFrameLength;
                } else if (in[0] != ESC && in[0] != FS && in[0] != STX) {
                    used = 1; // not ours
                } else {
                    break; // wait for the rest
                }
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
            }
        }
    }
    int m_master;
    std::function<void()> m_onUpdateMode;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_header{false};
    std::thread m_thread;
};

TEST_F(WindowTest, ReopenForTheTransferTakesTheSameDeviceAfterAnotherWasUnplugged) {
    struct Row {
        const char* name;
        const char* unplug; // when the printer enters update mode
        QString box;
        bool headerOnB;
    };
    const Row rows[] = {
        {"the adapter before it", "ttyUSB0", "Erro ao transferir arquivo [0].", true},
        {"its own adapter", "ttyUSB1", "Erro ao abrir porta COM2.", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pty a, b, c;
        char dir[] = "/tmp/atualiza-dev-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::string dev = std::string(dir) + "/dev", sys = std::string(dir) + "/sys";
        ::mkdir(dev.c_str(), 0755);
        ::mkdir(sys.c_str(), 0755);
        const std::string usb[] = {dev + "/ttyUSB0", dev + "/ttyUSB1", dev + "/ttyUSB2"};
        ASSERT_EQ(::symlink(a.slave.c_str(), usb[0].c_str()), 0);
        ASSERT_EQ(::symlink(b.slave.c_str(), usb[1].c_str()), 0);
        ASSERT_EQ(::symlink(c.slave.c_str(), usb[2].c_str()), 0);
        for (int n = 1; n <= 8; ++n)
            ::unsetenv(("ATUALIZA_COM" + std::to_string(n)).c_str());
        ports::SetMachineRoots(sys, dev);
        ShortPauses clock;
        SetClockSource(&clock);

        Create();
        ASSERT_EQ(FormChild<QComboBox>(*m_window, "cbPorta")->count(), 3);
        FormChild<QComboBox>(*m_window, "cbPorta")->setCurrentIndex(1);
        Change("cbPorta"); // COM2: the printer on b
        ASSERT_TRUE(m_window->PortOpen());
        // Detection's opening purge could swallow a reply to the click's first query.
        m_window->StopDetection();
        RememberVersion(m_window->Session(), "02.50.00");
        const std::string gone = dev + "/" + row.unplug;
        PtyPrinter printerB(b.master, [&] { ::unlink(gone.c_str()); });
        PtyPrinter printerC(c.master, [] {});
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            return (r.flags & MB_YESNO) ? IDYES : IDOK;
        });
        m_window->btEnviarClick(FormChild<QPushButton>(*m_window, "btEnviar"));
        ASSERT_TRUE(Spin([this] { return !m_window->UpdateRunning(); }, 60000));
        ASSERT_FALSE(m_boxes.empty());
        EXPECT_EQ(m_boxes.back().text, row.box);
        EXPECT_EQ(printerB.headerSeen(), row.headerOnB);
        EXPECT_FALSE(printerC.headerSeen());

        m_window.reset();
        fmMain = nullptr;
        SetClockSource(nullptr);
        ports::SetMachineRoots("", "");
        Application.ClearTerminateRequest();
        m_boxes.clear();
        std::filesystem::remove_all(dir);
    }
}

// Counts the clicks and keys that reach the object it watches.
class InputSeen : public QObject {
public:
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        count += event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress;
        return false;
    }
};

// While the update runs on its own thread, the window is the operator's only for the boxes:
// a close request, a click or a key on the window go nowhere, and stops are refused from the
// confirmation until the printer needs nothing more. Checked while the closing box is up.
TEST_F(WindowTest, DuringTheUpdateCloseInputAndStopsAreRefusedAndTheBoxesAnswered) {
    Pty printer;
    MapPorts({{1, printer.slave}});
    ShortPauses clock;
    SetClockSource(&clock);
    Create();
    ASSERT_TRUE(m_window->PortOpen());
    m_window->StopDetection(); // the pty has no CTS: detection would only purge the line
    RememberVersion(m_window->Session(), "02.50.00");
    // Stops that reach the program as the printer switches are answered with a line on stderr,
    // not an end.
    PtyPrinter printerOnPty(printer.master, [] {
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
    });
    m_window->show();

    struct sigaction before {};
    ::sigaction(SIGTERM, nullptr, &before);
    bool checked = false;
    InputSeen seen;
    SetMessageBoxHook([&](const MessageBoxRequest& r) {
        m_boxes.push_back(r);
        if (r.text == "Confirma atualização?") {
            // The controls are still enabled, yet a click or a key on the window goes nowhere.
            auto* button = FormChild<QPushButton>(*m_window, "btEnviar");
            auto* ports = FormChild<QComboBox>(*m_window, "cbPorta");
            button->installEventFilter(&seen);
            ports->installEventFilter(&seen);
            QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(button, &press);
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
            QApplication::sendEvent(ports, &key);
            // Not locked yet, and already the update's: a close now would let the line go
            // under the queries and the update-mode command that follow.
            EXPECT_FALSE(m_window->close());
            EXPECT_TRUE(m_window->isVisible());
            EXPECT_TRUE(m_window->PortOpen());
        }
        if (r.caption == "Erro") { // the header was refused: the transfer has begun
            checked = true;
            auto* button = FormChild<QPushButton>(*m_window, "btEnviar");
            auto* ports = FormChild<QComboBox>(*m_window, "cbPorta");
            EXPECT_TRUE(m_window->UpdateRunning());
            EXPECT_TRUE(m_window->TransferRunning());
            EXPECT_FALSE(m_window->windowFlags() & Qt::WindowCloseButtonHint);
            EXPECT_FALSE(button->isEnabled());
            EXPECT_FALSE(ports->isEnabled());
            EXPECT_FALSE(m_window->close());
            EXPECT_TRUE(m_window->isVisible());
            // The printer needs nothing more: the stops are given back before the last box
            // waits for a click, so an unattended PC may shut down.
            struct sigaction during {};
            ::sigaction(SIGTERM, nullptr, &during);
            EXPECT_EQ(during.sa_handler, before.sa_handler);
        }
        return (r.flags & MB_YESNO) ? IDYES : IDOK;
    });
    // The window answers its own events while the procedure waits on the printer.
    int served = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++served; });
    tick.start(10);
    m_window->btEnviarClick(FormChild<QPushButton>(*m_window, "btEnviar"));
    ASSERT_TRUE(Spin([this] { return !m_window->UpdateRunning(); }, 30000));
    tick.stop();
    EXPECT_TRUE(checked);
    EXPECT_EQ(seen.count, 0) << "input reached a control during the update";
    EXPECT_GT(served, 10) << "the event loop stood still during the update";
    ASSERT_FALSE(m_boxes.empty());
    EXPECT_EQ(m_boxes.back().text, "Erro ao transferir arquivo [0].");
    EXPECT_TRUE(Application.TerminateRequested());
    // The way out gives the stops back as they were.
    struct sigaction after {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);

    m_window.reset();
    fmMain = nullptr;
    SetClockSource(nullptr);
    Application.ClearTerminateRequest();
}

// The procedure itself breaks (memory runs out, say): the stops are given back, the input filter
// goes and the error is said in a box. Before the transfer began the window is the operator's
// again; once it began the program ends, as every transfer does.
TEST_F(WindowTest, AnUpdateThatBreaksGivesTheWindowBackOrEndsTheProgram) {
    struct Row {
        const char* name;
        bool transferBegun;
    };
    for (const Row row : {Row{"after the confirmation", false}, Row{"in the transfer", true}}) {
        SCOPED_TRACE(row.name);
        MapPorts({});
        Create();
        m_window->StopDetection();
        struct sigaction before {};
        ::sigaction(SIGTERM, nullptr, &before);
        std::atomic<bool> refusedMeanwhile{false};
        m_window->SetUpdateProcedure(
            [&](PrinterSession&, UpdateFace& face, const std::string&) -> UpdateResult {
                face.Tell({UpdateBox::Confirm, "Confirma atualização?", "Confirmação",
                           MB_YESNO | MB_ICONQUESTION});
                struct sigaction during {};
                ::sigaction(SIGTERM, nullptr, &during);
                refusedMeanwhile = during.sa_handler != before.sa_handler;
                if (row.transferBegun)
                    face.Lock();
                throw std::bad_alloc();
            });
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            return (r.flags & MB_YESNO) ? IDYES : IDOK;
        });
        m_window->btEnviarClick(FormChild<QPushButton>(*m_window, "btEnviar"));
        ASSERT_TRUE(Spin([this] { return !m_window->UpdateRunning(); }, 10000));
        EXPECT_TRUE(refusedMeanwhile);
        struct sigaction after {};
        ::sigaction(SIGTERM, nullptr, &after);
        EXPECT_EQ(after.sa_handler, before.sa_handler);
        ASSERT_FALSE(m_boxes.empty());
        EXPECT_EQ(m_boxes.back().text, "Erro na atualização: memória insuficiente");
        EXPECT_EQ(Application.TerminateRequested(), row.transferBegun);
        // Input reaches the window again.
        InputSeen seen;
        auto* ports = FormChild<QComboBox>(*m_window, "cbPorta");
        ports->installEventFilter(&seen);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QApplication::sendEvent(ports, &key);
        ports->removeEventFilter(&seen);
        EXPECT_EQ(seen.count, 1);

        SetMessageBoxHook({});
        m_window.reset();
        fmMain = nullptr;
        Application.ClearTerminateRequest();
        m_boxes.clear();
    }
}

TEST_F(WindowTest, VersionLabelShowsTheLineBytesAsPlainText) {
    MapPorts({});
    Create();
    m_window->StopDetection();
    TfmMain& w = *m_window;
    struct Row {
        const char* bytes; // 9 bytes of DetectedVersion
        QString shown;
    };
    const Row rows[] = {
        {"02.10.00\0", "02.10.00"},
        {"02.10\0\0\0\0", "02.10"},
        {"99999\0\0\0\0", "99999"},
        {"<b>x</b>9", "<b>x</b>9"},         // never markup
        {"12345678\xE9", "12345678\u00E9"}, // one byte, one character
        // The printer's code page: 0x80-0x9F are letters and signs, five of them unassigned.
        {"\x80\x82\x83\x85\x81\x8D\x8A\x9F"
         "0",
         "\u20AC\u201A\u0192\u2026\uFFFD\uFFFD\u0160\u01780"},
    };
    for (const Row& r : rows) {
        DetectionEvent found = Event(DetectionEvent::Kind::Found);
        std::memcpy(found.version.data(), r.bytes, kVersionLength);
        w.ShowDetection(found);
        EXPECT_EQ(FormChild<QLabel>(w, "lbVersion")->text(), r.shown);
        EXPECT_EQ(FormChild<QLabel>(w, "lbVersion")->textFormat(), Qt::PlainText);
        EXPECT_TRUE(FormChild<QPushButton>(w, "btEnviar")->isEnabled());
    }
    w.ShowDetection(Event(DetectionEvent::Kind::AttemptFailed));
    EXPECT_EQ(FormChild<QLabel>(w, "lbVersion")->text(), "");
    EXPECT_FALSE(FormChild<QPushButton>(w, "btEnviar")->isEnabled());
}

} // namespace

namespace {

TEST(PortOpenAdviceTest, SaysWhyAndWhatToDo) {
    struct Row {
        int errnum;
        const char* expect;
    };
    const Row rows[] = {{EACCES, "dialout"},
                        {EBUSY, "outro programa está usando a porta"},
                        {ENOENT, "o dispositivo sumiu"},
                        {ECONNREFUSED, "servidor serial de rede"},
                        {0, "COM1: no device"}};
    for (const Row& r : rows) {
        const std::string line = ports::PortOpenAdvice(r.errnum, "COM1: no device");
        EXPECT_EQ(line.rfind("atualiza: COM1: no device", 0), 0u) << line;
        EXPECT_NE(line.find(r.expect), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

} // namespace

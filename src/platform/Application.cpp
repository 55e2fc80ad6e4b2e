#include "platform/Application.h"

#include "platform/Thread.h"

#include <QApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>
#include <QTranslator>
#include <QWindow>

#include <string_view>

namespace platform {

TApplication Application;

namespace {

MessageBoxHook g_boxHook;

// Ends a wait for the window to come back on screen. Until the platform has handled the hide,
// the window still reads as exposed, and an Expose queued before the hide would pass for the
// new one: so only an exposure after one reported hidden counts. The watch sees each Expose
// before the window paints itself, and lets it through.
class ExposeWatch : public QObject {
public:
    ExposeWatch(QWindow* window, QEventLoop* loop)
        : m_window(window), m_loop(loop), m_hidden(!window->isExposed()) {
        m_window->installEventFilter(this);
    }
    ~ExposeWatch() override {
        if (m_window)
            m_window->removeEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_window || event->type() != QEvent::Expose)
            return false;
        if (!m_window->isExposed())
            m_hidden = true;
        else if (m_hidden)
            m_loop->quit();
        return false;
    }

private:
    QPointer<QWindow> m_window; // the platform may drop it while the loop runs
    QEventLoop* m_loop;
    bool m_hidden;
};

// Qt's Wayland backend ends the process with _exit() when the compositor goes away, which no
// update can outlive; its X11 backend calls exit(), which a running update holds off
// (platform/ExitHold.h). Where both are there (XWayland), X11 is taken unless the user chose.
void PreferOutlivableDisplay(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsSet("DISPLAY"))
        return;
    for (int i = 1; i < argc; ++i)
        if (const std::string_view a = argv[i]; a == "-platform" || a.rfind("-platform=", 0) == 0)
            return;
    qputenv("QT_QPA_PLATFORM", "xcb");
}

} // namespace

void SetMessageBoxHook(MessageBoxHook hook) {
    g_boxHook = std::move(hook);
}

bool IsExposed(const QWidget* window) {
    const QWindow* handle = window ? window->windowHandle() : nullptr;
    return handle && handle->isExposed();
}

bool WaitUntilExposedAgain(QWidget* window, std::chrono::milliseconds limit) {
    QWindow* handle = window ? window->windowHandle() : nullptr;
    if (!handle)
        return false;
    QEventLoop loop;
    const ExposeWatch watch(handle, &loop);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    // Input waits in the queue: the operator's clicks must not reach the window mid-lock.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return IsExposed(window);
}

void TApplication::Initialize(int& argc, char** argv) {
    if (!QCoreApplication::instance()) {
        PreferOutlivableDisplay(argc, argv);
        new QApplication(argc, argv); // lives until the process ends
    }
    if (m_initialized)
        return; // tests run the program more than once in one process
    m_initialized = true;
    // Lets the desktop match the window to its launcher and icon (Wayland).
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.atualiza.Atualiza"));
    auto* translator = new QTranslator(qApp);
    if (translator->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(translator);
}

int TApplication::Run() {
    int code = 0;
    if (m_mainForm) {
        m_mainForm->show();
        if (!m_terminateRequested)
            code = QApplication::exec();
        delete m_mainForm;
        m_mainForm = nullptr;
    }
    return code;
}

void TApplication::Terminate() {
    m_terminateRequested = true;
    QCoreApplication::exit(0);
}

void TApplication::ProcessMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

int TApplication::MessageBox(const QString& text, const QString& caption, unsigned flags) {
    MessageBoxRequest request{ShownText(text), caption, flags};
    const bool yesNo = (flags & 0x0F) == MB_YESNO;
    if (g_boxHook) {
        const int answer = g_boxHook(request);
        return yesNo ? (answer == IDYES ? IDYES : IDNO) : IDOK;
    }
    QMessageBox box(m_mainForm);
    box.setWindowTitle(request.caption);
    box.setText(request.text);
    box.setTextFormat(Qt::PlainText);
    switch (flags & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        break;
    }
    if (yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton((flags & MB_DEFBUTTON2) ? QMessageBox::No : QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
}

void TApplication::ShowException(const QString& message) {
    MessageBox(message, QCoreApplication::applicationName(), MB_OK | MB_ICONERROR);
}

} // namespace platform

// The application object the window code talks to: start-up, the event loop, modal message
// boxes, the message pump and the request to end. Qt Widgets underneath.
//
// Process-wide state: `Application` and the message box hook. A process has one Qt application
// and one event loop; the object stands for them, as QApplication's own instance does.
#pragma once

#include "platform/MessageFlags.h"

#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

namespace platform {

// The program's texts break lines with "\r\n"; Qt wants "\n".
inline QString ShownText(const QString& text) {
    return QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// True while the window system shows `window` (it is mapped and exposed), so that a repaint
// reaches the screen. GUI thread only.
bool IsExposed(const QWidget* window);

// For a window the platform hid and is showing again (as a change of window flags does): it is
// painted only once the window system exposes it anew. Serves the window system's events, but
// no operator input (mouse, keys), until the platform has reported the window hidden and then
// exposed, or `limit` passes. Returns IsExposed. Call it right after show(), with no events
// served since the hide, or the reports it waits for are gone. A window the window system keeps
// hidden (minimised, say) holds it for the whole limit. GUI thread only.
bool WaitUntilExposedAgain(QWidget* window, std::chrono::milliseconds limit);

struct MessageBoxRequest {
    QString text; // as shown: "\r\n" already turned into line breaks
    QString caption;
    unsigned flags = 0;
};

// Replaces the modal box (tests): the hook gets each request and returns IDOK, IDYES or IDNO.
// An empty hook restores the real box. GUI thread only.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxHook(MessageBoxHook hook);

class TApplication {
public:
    // Creates the Qt application (if none exists), loads Qt's own pt_BR texts so standard
    // buttons read "Sim"/"Não" and records this thread as the GUI thread. `argc` and `argv`
    // must outlive the application.
    void Initialize(int& argc, char** argv);

    // Creates the main window from `args`; the first form created becomes the main window.
    template <class Form, class... Args> void CreateForm(Form*& reference, Args&&... args) {
        reference = new Form(std::forward<Args>(args)...);
        if (!m_mainForm)
            m_mainForm = reference;
    }

    // Shows the main window and runs the event loop until Terminate() or the window closes.
    // The main window is destroyed before Run returns. Returns the event loop's exit code.
    int Run();

    // Asks the event loop to end; returns at once. Also ends a Run() that has not begun its loop.
    void Terminate();
    bool TerminateRequested() const { return m_terminateRequested; }
    void ClearTerminateRequest() { m_terminateRequested = false; } // tests run several windows

    // Runs every event waiting for the GUI thread, then returns.
    void ProcessMessages();

    // A modal box; returns IDOK, IDYES or IDNO. Text may use "\r\n" for line breaks.
    int MessageBox(const QString& text, const QString& caption, unsigned flags);

    // Shows an exception's message in an error box titled with the application's name.
    void ShowException(const QString& message);

    QWidget* MainForm() const { return m_mainForm; }
    void ForgetMainForm() { m_mainForm = nullptr; }

private:
    QWidget* m_mainForm = nullptr;
    bool m_terminateRequested = false;
    bool m_initialized = false;
};

extern TApplication Application;

} // namespace platform

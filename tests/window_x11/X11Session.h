// What the X11 window test drives: child processes that die with the test, an Xvfb server on a
// free display, and an X client that lists the top-level windows, grabs the screen and sends
// clicks and keys through XTEST. No window manager runs, so a top-level window is a direct
// child of the root and is on screen exactly while it is mapped.
#pragma once

#include "ChildEnv.h"

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// A child process with `env` applied to this process's environment; its stdout and stderr go to
// `logPath`. It is killed with the test whatever ends the test, and stopped (SIGTERM, SIGKILL after
// a grace) when destroyed.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // `passFd`, if not -1, reaches the child as its descriptor 3. False and error() on failure.
    bool start(const std::vector<std::string>& argv, const ChildEnv& env,
               const std::string& logPath, int passFd = -1);
    // False once the child has exited (it is reaped then).
    bool running();
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    const std::string& error() const { return m_error; }

private:
    bool reap(std::chrono::milliseconds limit);

    pid_t m_pid = -1;
    std::string m_error;
};

// Xvfb on the first free display (it picks the number itself), 24-bit colour, black root.
class XvfbServer {
public:
    XvfbServer(const std::string& logPath, std::chrono::milliseconds startLimit);
    bool ok() const { return !m_display.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& display() const { return m_display; } // ":N"

private:
    ChildProcess m_process;
    std::string m_display;
    std::string m_error;
};

struct TopLevel {
    unsigned long id = 0;
    QRect geometry; // on the root window
    QString title;  // _NET_WM_NAME
};

struct _XDisplay;

// One connection to the server. X protocol errors (a window gone between two requests) are
// recorded, never fatal. All calls return at once.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool ok() const { return m_display != nullptr; }

    std::vector<TopLevel> mappedTopLevels();
    // Whether `window` still exists, mapped or not.
    bool exists(unsigned long window);
    // The screen's pixels in `area` (clipped to the screen), as RGB32.
    QImage grab(const QRect& area);
    void moveTo(QPoint at);
    void click(QPoint at);             // left button
    void pressKey(const char* keysym); // e.g. "Return"
    // The keys pressed in order and released in reverse: a chord such as {"Alt_L", "F4"}.
    void pressChord(const std::vector<std::string>& keysyms);
    // One notch of the mouse wheel at `at`: down (towards the user) or up.
    void wheel(QPoint at, bool down);
    // What a window manager sends when the user clicks the window's close button.
    void askToClose(unsigned long window);

    // The protocols `window` takes part in (WM_PROTOCOLS), by atom name.
    std::vector<std::string> protocols(unsigned long window);

    // Plays the window manager's liveness check: sends _NET_WM_PING to `window` and waits up to
    // `limit` for the answer on the root window. The time the answer took, or -1 ms for none.
    std::chrono::milliseconds ping(unsigned long window, std::chrono::milliseconds limit);
    // A black window over `area`, above every other, until uncover(): another program's window
    // covering ours. No window manager is needed for it (override-redirect).
    void cover(const QRect& area);
    void uncover();

private:
    _XDisplay* m_display = nullptr;
    unsigned long m_cover = 0;
    unsigned long m_pings = 0; // serial in each ping, to match its answer
};

// The main window's client size: how it is told apart from the boxes.
inline const QSize kMainWindowSize(353, 358);
// The mapped main window, if any.
std::optional<TopLevel> MainWindow(XClient& x);
// The mapped top-level window titled `title` (a box's caption), if any.
std::optional<TopLevel> Titled(XClient& x, const QString& title);
// Answers the box titled `caption` with `key` (its default button's key), sent where the
// pointer is, on the box. A box is mapped a moment before its program gives it the keyboard, and
// on a loaded machine the first key can reach the window behind it: the key goes again while
// the box stays, up to `limit`. True once the box is gone.
bool AnswerBox(XClient& x, const QString& caption, const char* key,
               std::chrono::milliseconds limit);
// Polls `done` every 100 ms until it holds (true) or `limit` passes (false).
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done);

/*
 * Starts programs and a private Xvfb display for tests, then acts on that display as an ordinary X
 * client. XvfbServer runs the server through ChildProcess and learns its display name from a pipe;
 * an XClient opened on a display finds windows, injects input through XTEST, grabs pixels and
 * pings. Window lookups go through mappedTopLevels(), so the free functions see just what is
 * mapped at that moment. Failures come back as error strings, empty results or false, and X
 * protocol errors are swallowed for the whole process.
 */
#include "X11Session.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

// The first number after stdin, stdout and stderr. The Xvfb command line names the same constant,
// so both sides agree on it.
constexpr int kPassedFd = 3;                                // where the child finds passFd
constexpr std::chrono::milliseconds kReapPoll{10};          // between waitpid tries
// SIGKILL cannot be caught, so this only bounds the wait for the kernel to finish the process.
constexpr std::chrono::milliseconds kKilledReapLimit{5000}; // after SIGKILL

// A window can go away between two requests; the default handler would end the test.
int IgnoreXError(Display*, XErrorEvent*) {
    // Xlib ignores the value. The failed request still shows at its call, as the zero status
    // exists() relies on.
    return 0;
}

} // namespace

// True means the fork worked, not that the program runs: a failed execve shows up later as a child
// that exited with 127. argv needs at least one entry, and its first must be a path, since execve
// does not search PATH.
bool ChildProcess::start(const std::vector<std::string>& argv, const ChildEnv& env,
                         const std::string& logPath, int passFd) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> args = argv;
    // These pointers lead into the strings of args, which must stay unchanged until the exec.
    std::vector<char*> argp;
    for (auto& a : args)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    EnvBlock envp(env);

    // Each start empties the log. Close-on-exec drops this descriptor in the new program, while
    // the copies on stdout and stderr stay open.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        m_error = "open " + logPath + ": " + std::strerror(errno);
        return false;
    }
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // dies with the test, whatever kills the test
        // Had the parent died between fork and prctl, no signal would ever come; the changed
        // parent id reveals that case.
        if (getppid() != parent)
            _exit(127);
        // The log is copied before passFd because it may itself be descriptor 3, which the next
        // dup2 would replace.
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        if (passFd >= 0)
            dup2(passFd, kPassedFd); // dup2 clears close-on-exec on the copy
        execve(argp[0], argp.data(), envp.get());
        // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
        // stdio buffers.
        _exit(127);
    }
    // Saved at once, since close may overwrite errno.
    const int forkErrno = errno;
    close(log);
    if (m_pid < 0) {
        m_error = std::string("fork: ") + std::strerror(forkErrno);
        return false;
    }
    return true;
}

// Needs m_pid above 0, as waitpid takes -1 for any child; running() and stop() check that first. A
// zero limit gives exactly one try. With 25 ms the tries fall at about 0, 10, 20 and 30 ms, and
// the last returns false.
bool ChildProcess::reap(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        // An error other than EINTR means there is no such child to wait for, which counts as
        // gone. Clearing m_pid keeps a later stop() from signalling a process that has since been
        // given the same number.
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(kReapPoll);
    }
}

// Asking also collects an ended child, so after a false answer stop() has nothing left to do.
bool ChildProcess::running() {
    return m_pid > 0 && !reap(std::chrono::milliseconds(0));
}

// Blocks for up to the grace period plus kKilledReapLimit when the child ignores SIGTERM.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (!reap(grace)) {
        kill(m_pid, SIGKILL);
        reap(kKilledReapLimit);
    }
}

// Ends with either m_display or m_error set. Xvfb picks a free display number itself, so test runs
// side by side do not compete for one.
XvfbServer::XvfbServer(const std::string& logPath, std::chrono::milliseconds startLimit) {
    // Xvfb writes the display number it took to the descriptor once it accepts clients.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", std::to_string(kPassedFd),
                                        "-screen",       "0",          "1024x768x24",
                                        "-nolisten",     "tcp",        "-br"};
    const bool started = m_process.start(argv, ChildEnv{}, logPath, pipeFds[1]);
    // The parent's write end must go before reading: while it is open, a server that died would
    // give no end of file, and the loop would sit out the whole limit.
    close(pipeFds[1]);
    if (!started) {
        m_error = m_process.error();
        close(pipeFds[0]);
        return;
    }
    std::string text;
    const auto end = std::chrono::steady_clock::now() + startLimit;
    // The number may arrive in pieces, and only the newline proves it complete: "1" and then "2\n"
    // make display ":12".
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "Xvfb named no display in time (see " + logPath + ")";
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[32];
        const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) {
            m_error = "Xvfb ended before naming its display (see " + logPath + ")";
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    if (m_error.empty())
        m_display = ":" + text.substr(0, text.find('\n'));
    else
        m_process.stop();
}

XClient::XClient(const std::string& display) {
    // The handler belongs to the process, not to this connection, so it replaces one set earlier
    // by other code.
    XSetErrorHandler(IgnoreXError);
    // Null when the display cannot be opened. The methods below pass it to Xlib unchecked, so
    // callers must test for that first.
    m_display = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
    if (m_display != nullptr)
        XCloseDisplay(m_display);
}

// An unmapped window still exists here, though Titled() no longer finds it.
bool XClient::exists(unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(m_display, window, &attributes) != 0;
}

// XQueryTree lists the root's children from the bottom of the stack to the top, and that order is
// kept: of several matches, Titled() and MainWindow() return the lowest.
std::vector<TopLevel> XClient::mappedTopLevels() {
    std::vector<TopLevel> found;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count) == 0)
        return found;
    const Atom netWmName = XInternAtom(m_display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(m_display, "UTF8_STRING", False);
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        // A window may have been destroyed since the tree was read; it is skipped like an unmapped
        // one.
        if (XGetWindowAttributes(m_display, children[i], &attributes) == 0 ||
            attributes.map_state != IsViewable)
            continue;
        TopLevel window;
        window.id = children[i];
        // The parent is the root, so these are root coordinates, fit for moveTo() and grab().
        window.geometry = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 1024 bytes of title are read. A window
        // without this property stays in the list with an empty title, and MainWindow() can still
        // find it by size.
        if (XGetWindowProperty(m_display, children[i], netWmName, 0, 256, False, utf8, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr) {
            window.title = QString::fromUtf8(reinterpret_cast<const char*>(data),
                                             static_cast<qsizetype>(items));
            XFree(data);
        }
        found.push_back(window);
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// Reads the root window, so whatever lies on top of the area is in the picture too. XGetImage
// fails on an area that leaves the screen, hence the clipping: 100x100 at 1000,700 on a 1024x768
// screen yields a 24x68 image.
QImage XClient::grab(const QRect& area) {
    const int screen = DefaultScreen(m_display);
    const QRect shown = area.intersected(
        QRect(0, 0, DisplayWidth(m_display, screen), DisplayHeight(m_display, screen)));
    if (shown.isEmpty())
        return QImage();
    XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), shown.x(), shown.y(),
                              static_cast<unsigned>(shown.width()),
                              static_cast<unsigned>(shown.height()), AllPlanes, ZPixmap);
    if (image == nullptr)
        return QImage();
    // The server is 24-bit TrueColor: one byte per channel in the visual's masks.
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        // The count of trailing zero bits moves the channel down: mask 0xff00 gives 8, so pixel
        // 0x123456 yields 0x34. The mask must not be zero, for which the builtin is undefined.
        const int shift = __builtin_ctzl(mask);
        return static_cast<int>((pixel & mask) >> shift);
    };
    QImage result(shown.size(), QImage::Format_RGB32);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            result.setPixel(x, y,
                            qRgb(channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                                 channel(pixel, image->blue_mask)));
        }
    XDestroyImage(image);
    return result;
}

void XClient::moveTo(QPoint at) {
    // Screen -1 means the one the pointer is on. XSync waits for the server to handle the motion,
    // not for the program to react.
    XTestFakeMotionEvent(m_display, -1, at.x(), at.y(), CurrentTime);
    XSync(m_display, False);
}

void XClient::click(QPoint at) {
    moveTo(at);
    XTestFakeButtonEvent(m_display, 1, True, CurrentTime);
    XTestFakeButtonEvent(m_display, 1, False, CurrentTime);
    XSync(m_display, False);
}

// Takes a keysym name such as "Return" and adds no modifier: "A" presses the same key as "a".
// Shift has to be named in pressChord().
void XClient::pressKey(const char* keysym) {
    const KeyCode code = XKeysymToKeycode(m_display, XStringToKeysym(keysym));
    XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    XSync(m_display, False);
}

// Modifiers go first in the list. Control_L and s give Control down, s down, s up, Control up, so
// the modifier is held for the whole of the other key's stroke.
void XClient::pressChord(const std::vector<std::string>& keysyms) {
    std::vector<KeyCode> codes;
    for (const std::string& k : keysyms)
        codes.push_back(XKeysymToKeycode(m_display, XStringToKeysym(k.c_str())));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(m_display, code, True, CurrentTime);
    for (auto code = codes.rbegin(); code != codes.rend(); ++code)
        XTestFakeKeyEvent(m_display, *code, False, CurrentTime);
    XSync(m_display, False);
}

std::vector<std::string> XClient::protocols(unsigned long window) {
    std::vector<std::string> names;
    Atom* atoms = nullptr;
    int count = 0;
    // Zero also when the window has no WM_PROTOCOLS property, so the list is then empty.
    if (XGetWMProtocols(m_display, window, &atoms, &count) == 0)
        return names;
    for (int i = 0; i < count; ++i) {
        char* name = XGetAtomName(m_display, atoms[i]);
        if (name != nullptr) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    XFree(atoms);
    return names;
}

void XClient::wheel(QPoint at, bool down) {
    moveTo(at);
    // X reports the wheel as buttons, 4 for up and 5 for down; one press and release is one notch.
    const unsigned int button = down ? 5 : 4;
    XTestFakeButtonEvent(m_display, button, True, CurrentTime);
    XTestFakeButtonEvent(m_display, button, False, CurrentTime);
    XSync(m_display, False);
}

void XClient::askToClose(unsigned long window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask sends the event to the client that created the window. It is only a
    // request: the program may ask the user or refuse, so callers must wait for the window to go.
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XSync(m_display, False);
}

// Gives the round trip in whole milliseconds, or -1 without an answer in time, as 0 is a valid
// quick answer. Other events read from this connection meanwhile are dropped.
std::chrono::milliseconds XClient::ping(unsigned long window, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    const Window root = DefaultRootWindow(m_display);
    // Answers come back to the root as a client message sent to those that select structure
    // events there (Qt's xcb plugin: StructureNotify or SubstructureRedirect).
    XSelectInput(m_display, root, StructureNotifyMask | SubstructureNotifyMask);
    const Atom protocols = XInternAtom(m_display, "WM_PROTOCOLS", False);
    const Atom netPing = XInternAtom(m_display, "_NET_WM_PING", False);
    // A new number for each ping keeps a late answer apart: if ping 7 timed out, its answer
    // arriving during ping 8 does not match.
    const long stamp = static_cast<long>(++m_pings);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(netPing);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    const auto sent = steady_clock::now();
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XFlush(m_display);
    const int fd = ConnectionNumber(m_display);
    for (;;) {
        // Xlib may already hold events it has read from the socket, and poll would not report
        // those. The queue is therefore emptied before each sleep.
        while (XPending(m_display) > 0) {
            XEvent reply{};
            XNextEvent(m_display, &reply);
            if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                static_cast<Atom>(reply.xclient.data.l[0]) == netPing &&
                reply.xclient.data.l[1] == stamp)
                return duration_cast<milliseconds>(steady_clock::now() - sent);
        }
        // Measured from the send, so unrelated events do not extend the limit: 300 ms into a limit
        // of 1000, poll gets 700.
        const auto left = limit - duration_cast<milliseconds>(steady_clock::now() - sent);
        if (left <= milliseconds(0))
            return milliseconds(-1);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

void XClient::cover(const QRect& area) {
    uncover();
    const int screen = DefaultScreen(m_display);
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager out of it: the map raises no MapRequest, and the
    // window lands exactly on the area.
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(m_display, screen);
    m_cover = XCreateWindow(m_display, DefaultRootWindow(m_display), area.x(), area.y(),
                            static_cast<unsigned>(area.width()),
                            static_cast<unsigned>(area.height()), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_display, m_cover);
    XSync(m_display, False);
}

void XClient::uncover() {
    if (m_cover == 0)
        return;
    // Destroying the cover makes the server expose what lay beneath, so the programs there have to
    // repaint.
    XDestroyWindow(m_display, m_cover);
    XSync(m_display, False);
    m_cover = 0;
}

std::optional<TopLevel> MainWindow(XClient& x) {
    for (const TopLevel& w : x.mappedTopLevels())
        if (w.geometry.size() == kMainWindowSize)
            return w;
    return std::nullopt;
}

// The match is exact, case included. No result means no mapped window has the title; a hidden one
// may still exist.
std::optional<TopLevel> Titled(XClient& x, const QString& title) {
    for (const TopLevel& w : x.mappedTopLevels())
        if (w.title == title)
            return w;
    return std::nullopt;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit. With
// 250 ms it is tested at about 0, 100, 200 and 300 ms.
bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// True means no such box is mapped, which also holds if it had not appeared yet; callers must see
// it first. A key that did not close the box is sent again after two seconds. With a 5 s limit
// keys go out at about 0, 2, 4 and 5 s, since the clock is read after the press.
bool AnswerBox(XClient& x, const QString& caption, const char* key,
               std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    constexpr int kMostKeys = 10;
    constexpr std::chrono::milliseconds kKeyAgainAfter = 2s;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int keys = 0; keys < kMostKeys; ++keys) {
        const std::optional<TopLevel> box = Titled(x, caption);
        if (!box)
            return true;
        // When no window holds the focus and it follows the pointer, keys go to the window beneath
        // it, so the pointer must be in the box first.
        x.moveTo(box->geometry.center());
        x.pressKey(key);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        if (WaitFor(std::min(left, kKeyAgainAfter), [&] { return !Titled(x, caption); }))
            return true;
    }
    // One last look, for a box that closed just as the time or the keys ran out.
    return !Titled(x, caption);
}

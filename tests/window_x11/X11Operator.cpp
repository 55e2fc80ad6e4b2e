// What an operator and the desktop do to a window through X, for scripts that drive a program
// they did not build against Qt (the Windows window under Wine): clicks and keys through XTEST,
// the close button's request, and the desktop's liveness check; and a window manager that keeps
// only WM_STATE and draws no frame, so a top-level window is found by its title among the root's
// mapped children, its X window the client area.
//   x11_operator DISPLAY wm                        the least of a window manager, until killed
//   x11_operator DISPLAY find TITLE SECONDS        its geometry on the root: X Y WIDTH HEIGHT
//   x11_operator DISPLAY protocols TITLE           the WM_PROTOCOLS it takes part in
//   x11_operator DISPLAY click X Y                 a left click at root coordinates
//   x11_operator DISPLAY keys X Y KEYSYM...        the pointer to X Y, then the keys as a chord
//   x11_operator DISPLAY close TITLE               the close button's WM_DELETE_WINDOW
//   x11_operator DISPLAY shot TITLE FILE.png       the window's pixels as they are on the screen
//   x11_operator DISPLAY ping TITLE STOPFILE SECONDS
//       _NET_WM_PING every 100 ms until STOPFILE exists, SECONDS pass or the window goes; then
//       "pings N worst MS lost N slow N" (slow: above 100 ms; each said when it comes). A ping
//       unanswered because the window went meanwhile (or was taken off the screen) is not lost.
// Exit 0 when the command did what it says, 1 when the window was not there, 2 on usage.
#include "X11Session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status, ...) would clash with Qt's headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPingEvery = 100ms;
constexpr auto kPingLimit = 1000ms; // an answer later than this counts as lost
constexpr auto kSlow = 100ms;       // what a desktop tolerates before it calls a window hung

std::chrono::milliseconds SecondsArg(const char* text) {
    return std::chrono::milliseconds(static_cast<long>(std::strtod(text, nullptr) * 1000));
}

std::optional<TopLevel> WaitTitled(XClient& x, const char* title, std::chrono::milliseconds limit) {
    std::optional<TopLevel> found;
    WaitFor(limit, [&] { return (found = Titled(x, QString::fromUtf8(title))).has_value(); });
    return found;
}

int Ping(XClient& x, const char* title, const std::filesystem::path& stop,
         std::chrono::milliseconds limit) {
    const std::optional<TopLevel> window = Titled(x, QString::fromUtf8(title));
    if (!window) {
        std::puts("no-window");
        return 1;
    }
    int pings = 0, lost = 0, slow = 0;
    std::chrono::milliseconds worst{0};
    const auto start = Clock::now();
    const auto end = start + limit;
    while (Clock::now() < end && !std::filesystem::exists(stop)) {
        const auto sent = Clock::now();
        const std::chrono::milliseconds took = x.ping(window->id, kPingLimit);
        if (took.count() < 0) {
            if (!x.exists(window->id) || !Titled(x, QString::fromUtf8(title)))
                break; // the window went, or the program: nobody left to answer
            ++lost;
            const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(sent - start);
            std::printf("lost at %lld ms\n", static_cast<long long>(at.count()));
        } else {
            worst = std::max(worst, took);
            if (took > kSlow) {
                ++slow;
                const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(sent - start);
                std::printf("slow: %lld ms at %lld ms\n", static_cast<long long>(took.count()),
                            static_cast<long long>(at.count()));
            }
        }
        ++pings;
        std::this_thread::sleep_until(sent + kPingEvery);
    }
    std::printf("pings %d worst %lld lost %d slow %d\n", pings,
                static_cast<long long>(worst.count()), lost, slow);
    return 0;
}

bool g_otherManager = false;
int NoteOtherManager(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess)
        g_otherManager = true;
    return 0; // a window gone between two requests is no failure
}

void SetWmState(Display* display, Window window, long state) {
    const Atom wmState = XInternAtom(display, "WM_STATE", False);
    const long value[2] = {state, 0}; // the state, no icon window
    XChangeProperty(display, window, wmState, wmState, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value), 2);
}

// The least of a window manager, until killed: each top-level window is mapped and configured as
// it asks, where it asks (no frame, so the X window stays the client area), and its WM_STATE
// follows (ICCCM 4.1.3.1). A program that waits for its windows' state to change, as Wine does
// on showing and hiding one, is not kept waiting by a desktop that has no manager to say so.
int Manage(const char* displayName) {
    Display* display = XOpenDisplay(displayName);
    if (display == nullptr) {
        std::fprintf(stderr, "x11_operator: cannot open display %s\n", displayName);
        return 2;
    }
    XSetErrorHandler(NoteOtherManager);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display, False);
    if (g_otherManager) {
        std::fputs("x11_operator: another window manager runs\n", stderr);
        return 1;
    }
    std::puts("managing");
    std::fflush(stdout);
    for (;;) {
        XEvent event{};
        XNextEvent(display, &event);
        switch (event.type) {
        case MapRequest:
            XMapWindow(display, event.xmaprequest.window);
            SetWmState(display, event.xmaprequest.window, NormalState);
            break;
        case ConfigureRequest: {
            const XConfigureRequestEvent& asked = event.xconfigurerequest;
            XWindowChanges changes{};
            changes.x = asked.x;
            changes.y = asked.y;
            changes.width = asked.width;
            changes.height = asked.height;
            changes.border_width = asked.border_width;
            changes.sibling = asked.above;
            changes.stack_mode = asked.detail;
            XConfigureWindow(display, asked.window, static_cast<unsigned>(asked.value_mask),
                             &changes);
            break;
        }
        case UnmapNotify:
            // A client that withdraws its window unmaps it and says so to the root.
            if (event.xunmap.event == root)
                SetWmState(display, event.xunmap.window, WithdrawnState);
            break;
        default:
            break;
        }
        XFlush(display);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: x11_operator DISPLAY find|protocols|click|keys|close|shot|ping ...\n",
                   stderr);
        return 2;
    }
    if (std::string(argv[2]) == "wm")
        return Manage(argv[1]);
    XClient x(argv[1]);
    if (!x.ok()) {
        std::fprintf(stderr, "x11_operator: cannot open display %s\n", argv[1]);
        return 2;
    }
    const std::string command = argv[2];
    const std::vector<std::string> rest(argv + 3, argv + argc);
    if (command == "find" && rest.size() == 2) {
        const std::optional<TopLevel> w = WaitTitled(x, argv[3], SecondsArg(argv[4]));
        if (!w) {
            std::puts("no-window");
            return 1;
        }
        const QRect g = w->geometry;
        std::printf("%d %d %d %d\n", g.x(), g.y(), g.width(), g.height());
        return 0;
    }
    if (command == "protocols" && rest.size() == 1) {
        const std::optional<TopLevel> w = Titled(x, QString::fromUtf8(argv[3]));
        if (!w) {
            std::puts("no-window");
            return 1;
        }
        for (const std::string& p : x.protocols(w->id))
            std::printf("%s\n", p.c_str());
        return 0;
    }
    if (command == "click" && rest.size() == 2) {
        x.click(QPoint(std::atoi(argv[3]), std::atoi(argv[4])));
        return 0;
    }
    if (command == "keys" && rest.size() >= 3) {
        x.moveTo(QPoint(std::atoi(argv[3]), std::atoi(argv[4])));
        x.pressChord(std::vector<std::string>(rest.begin() + 2, rest.end()));
        return 0;
    }
    if (command == "close" && rest.size() == 1) {
        const std::optional<TopLevel> w = Titled(x, QString::fromUtf8(argv[3]));
        if (!w) {
            std::puts("no-window");
            return 1;
        }
        x.askToClose(w->id);
        return 0;
    }
    if (command == "shot" && rest.size() == 2) {
        const std::optional<TopLevel> w = Titled(x, QString::fromUtf8(argv[3]));
        if (!w) {
            std::puts("no-window");
            return 1;
        }
        return x.grab(w->geometry).save(QString::fromUtf8(argv[4]), "PNG") ? 0 : 1;
    }
    if (command == "ping" && rest.size() == 3)
        return Ping(x, argv[3], argv[4], SecondsArg(argv[5]));
    std::fprintf(stderr, "x11_operator: bad command line for %s\n", command.c_str());
    return 2;
}

// What a native window asks of the Windows desktop beyond drawing itself: its modal boxes, calls
// handed to its thread from other threads, and the hold on the computer's shutdown while a
// transfer must not be cut. Windows build only (platform/DesktopWin32.cpp). A window is passed as
// the opaque handle the window itself holds (an HWND), so no caller needs <windows.h> for these.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

using WindowHandle = void*; // an HWND

// A modal box owned by `owner` (it is disabled meanwhile and its thread keeps serving its
// messages): the text and caption as given (UTF-8), the flags as platform/MessageFlags.h names
// them, passed unchanged; returns the button pressed (IDOK, IDYES, IDNO), 0 if no box could be
// shown.
int ShowDesktopBox(WindowHandle owner, std::string_view text, std::string_view caption,
                   unsigned flags);

// Calls from any thread, run on the thread of one window in the order they were posted. Each
// batch is announced by one private message to the window (its procedure calls RunPosted on
// kRunPostedMessage); a modal loop on that thread (a box) serves them too. Once Close()d, calls
// still queued and calls posted later are dropped.
class WindowPosts {
public:
    static const unsigned kRunPostedMessage; // WM_APP + n

    void Attach(WindowHandle window); // before the first Post
    void Post(std::function<void()> call);
    void RunPosted(); // the window's thread, on kRunPostedMessage
    void Close();     // the window's thread, before the window goes

private:
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_calls;
    WindowHandle m_window = nullptr;
    bool m_closed = false;
    bool m_announce = true; // the next call must be announced (none is, or the last one failed)
};

// While held, the desktop's end of session (log off, shut down, restart) is asked to wait, with
// `reason` shown to the person who asked for it. The window answers the query itself
// (WM_QUERYENDSESSION: FALSE while held). Hold and Release are idempotent; the window's thread.
class ShutdownHold {
public:
    void Hold(WindowHandle window, std::string_view reason);
    void Release();
    bool Held() const { return m_window != nullptr; }
    ~ShutdownHold() { Release(); }

private:
    WindowHandle m_window = nullptr;
};

} // namespace platform

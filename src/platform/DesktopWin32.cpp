#include "platform/Desktop.h"

#include "platform/WideText.h"

#include <windows.h>

#include <utility>

namespace platform {

int ShowDesktopBox(WindowHandle owner, std::string_view text, std::string_view caption,
                   unsigned flags) {
    return ::MessageBoxW(static_cast<HWND>(owner), Wide(text).c_str(), Wide(caption).c_str(),
                         flags);
}

const unsigned WindowPosts::kRunPostedMessage = WM_APP + 1;

void WindowPosts::Attach(WindowHandle window) {
    std::lock_guard lock(m_mutex);
    m_window = window;
}

void WindowPosts::Post(std::function<void()> call) {
    HWND window = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || !m_window)
            return;
        m_calls.push_back(std::move(call));
        if (!m_announce)
            return; // a message is on its way and the batch it runs takes this one too
        m_announce = false;
        window = static_cast<HWND>(m_window);
    }
    if (!::PostMessageW(window, kRunPostedMessage, 0, 0)) {
        // The thread's queue is full: the next call tries again.
        std::lock_guard lock(m_mutex);
        m_announce = true;
    }
}

void WindowPosts::RunPosted() {
    // One call per message: a call may open a box, whose loop must go on serving the calls
    // behind it, so those are announced again before it runs.
    std::function<void()> call;
    HWND window = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (m_calls.empty()) {
            m_announce = true;
            return;
        }
        call = std::move(m_calls.front());
        m_calls.pop_front();
        if (m_calls.empty())
            m_announce = true;
        else
            window = static_cast<HWND>(m_window);
    }
    if (window && !::PostMessageW(window, kRunPostedMessage, 0, 0)) {
        std::lock_guard lock(m_mutex);
        m_announce = true;
    }
    call();
}

void WindowPosts::Close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_calls);
    }
    // Destroyed here, outside the lock: what they hold may post nothing more.
}

void ShutdownHold::Hold(WindowHandle window, std::string_view reason) {
    if (m_window)
        return;
    // Refused (no window, a system without the call's effect): the query's answer still holds.
    ::ShutdownBlockReasonCreate(static_cast<HWND>(window), Wide(reason).c_str());
    m_window = window;
}

void ShutdownHold::Release() {
    if (!m_window)
        return;
    ::ShutdownBlockReasonDestroy(static_cast<HWND>(m_window));
    m_window = nullptr;
}

} // namespace platform

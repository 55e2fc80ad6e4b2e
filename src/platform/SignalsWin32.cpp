// The refused stops on Windows: Ctrl-C, Ctrl-Break and the console's close button, through a
// console control handler. Windows runs the handler on a thread of its own.
#include "platform/Signals.h"

#include "platform/LineWriter.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

std::mutex g_mutex;
std::condition_variable g_released;
bool g_refusing = false;

BOOL WINAPI RefuseStop(DWORD event) {
    const std::string_view text = StopRefusedText();
    SayOnStderrFromSignal(text.data(), text.size());
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE; // handled: the process goes on
    // A closed console, a logoff or a shutdown ends the process once this returns, and Windows
    // does not wait long for it either: hold on while the transfer runs, as long as it lets us.
    std::unique_lock lock(g_mutex);
    g_released.wait(lock, [] { return !g_refusing; });
    return FALSE;
}

} // namespace

void WithStopsBlocked(const std::function<void()>& create) {
    create(); // the console's stops come to a thread of Windows' own, never to ours
}

void StopFromOutside() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_refusing)
            ::ExitProcess(STATUS_CONTROL_C_EXIT); // with the lock held: no refusal can start
    }
    const std::string_view text = StopRefusedText();
    SayOnStderrFromSignal(text.data(), text.size());
}

struct StopRefusal::Before {};

StopRefusal::StopRefusal() : m_before(std::make_unique<Before>()) {
    (void)StderrLines();     // the handler hands its line to the writer, which must exist first
    (void)StopRefusedText(); // and says it in the run's language, decided now
    {
        std::lock_guard lock(g_mutex);
        g_refusing = true;
    }
    ::SetConsoleCtrlHandler(RefuseStop, TRUE);
}

StopRefusal::~StopRefusal() {
    ::SetConsoleCtrlHandler(RefuseStop, FALSE);
    {
        std::lock_guard lock(g_mutex);
        g_refusing = false;
    }
    g_released.notify_all();
}

} // namespace platform

// The stops on Windows: Ctrl-C, Ctrl-Break and the console's close button, through one console
// control handler that Windows runs on a thread of its own; and, in a child of this program, the
// stops its parent passes on through an event.
#include "platform/Signals.h"

#include "platform/LineWriter.h"
#include "platform/StopTable.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// The refusal: while a StopRefusal lives.
std::mutex g_mutex;
std::condition_variable g_released;
bool g_refusing = false;

// The passing on: the children's stop events, written on the main thread and read by the console
// control thread, under the mutex. Never destroyed: a stop may come while the process ends.
std::atomic<bool> g_passingOn{false};
std::atomic<bool> g_stop{false};
std::mutex& g_tableMutex = *new std::mutex;
std::vector<HANDLE>& g_events = *new std::vector<HANDLE>; // auto-reset: each SetEvent is one stop

bool IsStop(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

void PassStopOnLocked() {
    g_stop = true;
    for (const HANDLE event : g_events)
        if (event)
            ::SetEvent(event);
}

// While a refusal lives, every event is said refused. Ctrl-C and Ctrl-Break are then handled;
// a closed console, a logoff or a shutdown ends the process once the handler returns, and
// Windows does not wait long for it either: held on to while the transfer runs, as long as it
// lets us, then passed to what comes next.
bool Refused(DWORD event) {
    {
        std::lock_guard lock(g_mutex);
        if (!g_refusing)
            return false;
    }
    const std::string_view text = StopRefusedText();
    SayOnStderrFromSignal(text.data(), text.size());
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return true;
    std::unique_lock lock(g_mutex);
    g_released.wait(lock, [] { return !g_refusing; });
    return false;
}

// While the stops are passed on, each goes to every child; the process stays to collect every
// child's end (a closed console still ends it).
bool PassedOn() {
    if (!g_passingOn)
        return false;
    std::lock_guard lock(g_tableMutex);
    PassStopOnLocked();
    return true;
}

// The one console handler: its order is the order of these lines.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (Refused(event))
        return TRUE;
    if (!IsStop(event))
        return FALSE; // a logoff or a shutdown: Windows' own way
    if (PassedOn())
        return TRUE;
    // Otherwise the run ends as Windows' own handler would, with STATUS_CONTROL_C_EXIT: never
    // an exit code a script could take for success (Wine's own handler exits 0).
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void InstallHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); });
}

// In a child of this program: the stops its parent passes on.
void WatchStopsFromParent() {
    wchar_t name[128] = {};
    const DWORD n = ::GetEnvironmentVariableW(stops::kStopEventVariable, name, 128);
    if (n == 0 || n >= 128)
        return;
    ::SetEnvironmentVariableW(stops::kStopEventVariable, nullptr); // nothing it starts inherits it
    if (std::wcsncmp(name, stops::kStopEventPrefix, std::wcslen(stops::kStopEventPrefix)) != 0)
        return;
    const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!event)
        return;
    std::thread([event] {
        while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
            StopFromOutside();
            // The parent's event resets as it wakes this thread. Set again at once, it is
            // another stop; still set after that, it never resets and is no event of the
            // parent's: left alone rather than said again and again.
            if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
                if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
                    break;
                StopFromOutside();
            }
        }
    }).detach();
}

} // namespace

void TakeStops() {
    InstallHandler();
    WatchStopsFromParent();
}

void PassStopsOn() {
    InstallHandler();
    g_passingOn = true;
}

bool StopRequested() {
    return g_stop;
}

void StopChildren() {
    std::lock_guard lock(g_tableMutex);
    PassStopOnLocked();
}

namespace stops {

bool Room() {
    std::lock_guard lock(g_tableMutex);
    return g_events.size() < kMaxChildren;
}

bool StartRecorded(const std::function<Channel()>& start, std::size_t& slot) {
    std::lock_guard lock(g_tableMutex);
    if (g_stop)
        return false;
    if (g_events.size() >= kMaxChildren)
        return true; // nothing started
    if (const Channel event = start()) {
        slot = g_events.size();
        g_events.push_back(reinterpret_cast<HANDLE>(event));
    }
    return true;
}

void Forget(std::size_t slot, const std::function<void()>& reap) {
    std::lock_guard lock(g_tableMutex);
    reap();
    if (slot < g_events.size() && g_events[slot]) {
        ::CloseHandle(g_events[slot]);
        g_events[slot] = nullptr;
    }
}

} // namespace stops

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
    InstallHandler();
    std::lock_guard lock(g_mutex);
    g_refusing = true;
}

StopRefusal::~StopRefusal() {
    {
        std::lock_guard lock(g_mutex);
        g_refusing = false;
    }
    g_released.notify_all();
}

} // namespace platform

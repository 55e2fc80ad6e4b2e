// The fleet's workers on Windows, and the process set-up of every run.
//
// A worker is this same program, started with CreateProcessW from the path it was loaded from,
// which the parent holds open without letting it be renamed, replaced or deleted while the
// fleet runs. It has no console of its own (CREATE_NO_WINDOW): a stop reaches it only from the
// parent, through an event of its own (each SetEvent is one stop), so the parent decides, as on
// POSIX, and a closed console window ends the parent alone, never a confirmed transfer. The
// event has a name nobody can guess, which the worker finds in its environment; a name, not an
// inherited handle, so that a number put there by anyone else can never be taken for one.
//
// Anonymous pipes cannot be waited on, so each worker's stdout and stderr have a reader thread
// that hands what it read to the main thread through one queue and one event.
#include "cli/FleetWorkers.h"

#include "platform/LineWriter.h"
#include "platform/Signals.h"
#include "platform/SystemError.h"
#include "platform/Texts.h"
#include "platform/UniqueHandle.h"
#include "platform/WideText.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Where a worker finds the name of its stop event; read once and removed at its start. Only a
// name of this form is opened, and only as an event.
constexpr wchar_t kStopEventVariable[] = L"ATUALIZA_WORKER_STOP";
constexpr wchar_t kStopEventPrefix[] = L"Local\\atualiza-stop-";

// How every NTSTATUS error code begins: an exception nobody handled, a process the system
// ended, STATUS_CONTROL_C_EXIT. A program's own exit codes never look like one.
constexpr DWORD kStatusErrorBits = 0xC0000000;

std::wstring g_selfPath;  // the program the workers run
HANDLE g_self = nullptr;  // held open: no rename, replace or delete while it is held
std::string g_selfFailed; // why it could not be held

// One started worker, as the stop handler and the reaping see it.
struct Slot {
    HANDLE process = nullptr;
    HANDLE stop = nullptr; // auto-reset: each SetEvent is one stop for the worker
    std::thread readers[2];
};

// Written on the main thread and read by the console control thread, under the mutex. Never
// destroyed: a stop may come while the process ends. A deque: a slot never moves.
constexpr std::size_t kMaxWorkers = 4096;
std::mutex& g_slotsMutex = *new std::mutex;
std::deque<Slot>& g_slots = *new std::deque<Slot>;
std::atomic<bool> g_stop{false};

void PassStopOnLocked() {
    g_stop = true;
    for (const Slot& s : g_slots)
        if (s.stop)
            ::SetEvent(s.stop);
}

BOOL WINAPI PassStopOn(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    std::lock_guard lock(g_slotsMutex);
    PassStopOnLocked();
    return TRUE; // the parent stays to collect every outcome (a closed console still ends it)
}

// A stop before the confirmation ends the run as Windows' own handler would, with
// STATUS_CONTROL_C_EXIT: never an exit code a script could take for success (Wine's own handler
// exits 0). The refusal (platform/Signals) is installed later, so it is asked first.
BOOL WINAPI EndOnStop(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT)
        ::ExitProcess(STATUS_CONTROL_C_EXIT);
    return FALSE;
}

// In a worker: the stops its parent passes on.
void WatchStopsFromParent() {
    wchar_t name[128] = {};
    const DWORD n = ::GetEnvironmentVariableW(kStopEventVariable, name, 128);
    if (n == 0 || n >= 128)
        return;
    ::SetEnvironmentVariableW(kStopEventVariable, nullptr); // nothing it starts inherits it
    if (std::wcsncmp(name, kStopEventPrefix, std::wcslen(kStopEventPrefix)) != 0)
        return;
    const HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!event)
        return;
    std::thread([event] {
        while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
            platform::StopFromOutside();
            // The parent's event resets as it wakes this thread. Set again at once, it is
            // another stop; still set after that, it never resets and is no event of the
            // parent's: left alone rather than said again and again.
            if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
                if (::WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
                    break;
                platform::StopFromOutside();
            }
        }
    }).detach();
}

// A name for a worker's stop event that no other program can guess or take first.
std::wstring NewStopEventName() {
    std::random_device random; // the system's own source (RtlGenRandom)
    wchar_t name[96];
    std::swprintf(name, 96, L"%ls%lu-%08x%08x%08x%08x", kStopEventPrefix,
                  static_cast<unsigned long>(::GetCurrentProcessId()), random(), random(), random(),
                  random());
    return name;
}

// Quotes one word so that the C runtime's parser of the command line gives it back unchanged:
// backslashes count only before a quote, so those are doubled, and so are the ones at the end.
std::wstring Quoted(const std::wstring& word) {
    if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return word;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// What the reader threads hand to the main thread.
struct Chunk {
    std::size_t worker; // index in ReadWorkersToTheEnd's vector
    bool out;           // stdout, or stderr
    std::string bytes;  // empty: the stream ended
};

class Inbox {
public:
    Inbox() : m_ready(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Inbox() { ::CloseHandle(m_ready); }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    void Put(Chunk chunk) {
        {
            std::lock_guard lock(m_mutex);
            m_chunks.push_back(std::move(chunk));
        }
        ::SetEvent(m_ready);
    }
    std::deque<Chunk> Take(std::chrono::milliseconds wait) {
        ::WaitForSingleObject(m_ready, static_cast<DWORD>(wait.count()));
        std::lock_guard lock(m_mutex);
        return std::exchange(m_chunks, {});
    }

private:
    HANDLE m_ready;
    std::mutex m_mutex;
    std::deque<Chunk> m_chunks;
};

void ReadStream(int fd, std::size_t worker, bool out, Inbox& inbox) {
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(handle, buf, sizeof buf, &n, nullptr) || n == 0)
            break; // ERROR_BROKEN_PIPE: the worker and all it started closed this end
        inbox.Put({worker, out, std::string(buf, n)});
    }
    inbox.Put({worker, out, {}});
}

// How `w` ended, once its process is gone.
void Reap(Worker& w) {
    Slot& slot = g_slots[w.slot];
    ::WaitForSingleObject(slot.process, INFINITE); // its streams are closed: it is ending
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(slot.process, &code) && code != STILL_ACTIVE;
    PROCESS_MEMORY_COUNTERS memory{};
    if (::GetProcessMemoryInfo(slot.process, &memory, sizeof memory))
        w.maxRssKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    if (!known) {
        w.end.endedBy = platform::Say(platform::Text::WorkerEndUnsaid);
    } else if ((code & kStatusErrorBits) == kStatusErrorBits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
        w.end.endedBy = text;
        w.end.endedByStop = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
    } else {
        w.end.exit = static_cast<int>(code);
    }
    w.end.stopped = g_stop;
    std::lock_guard lock(g_slotsMutex);
    ::CloseHandle(std::exchange(slot.process, nullptr));
    ::CloseHandle(std::exchange(slot.stop, nullptr));
}

} // namespace

void OpenStandardStreams() {
    // Bytes go out as written: no "\n" to "\r\n" in JSON lines and traces, and the Portuguese
    // texts, UTF-8 throughout, read right on a console.
    for (int fd = 0; fd <= 2; ++fd)
        (void)::_setmode(fd, _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    ::SetConsoleCP(CP_UTF8);
    ::SetConsoleCtrlHandler(EndOnStop, TRUE);
    WatchStopsFromParent();
}

void HoldOwnProgram() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        g_selfFailed = platform::Say(platform::Text::WorkerOwnPath,
                                     {platform::SystemErrorText(::GetLastError())});
        return;
    }
    path.resize(n);
    // Shared for reading only: until the fleet ends, the file cannot be renamed, replaced or
    // deleted, so every worker runs the very program the parent is.
    const HANDLE self = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (self == INVALID_HANDLE_VALUE) {
        g_selfFailed = platform::Say(platform::Text::WorkerOwnFile,
                                     {platform::SystemErrorText(::GetLastError())});
        return;
    }
    g_self = self;
    g_selfPath = std::move(path);
}

bool OwnProgramHeld(std::string& why) {
    why = g_selfFailed;
    return g_self != nullptr;
}

void TakeOverStops() {
    // Asked before the run's own handler: a stop ends no parent, it is passed on.
    ::SetConsoleCtrlHandler(PassStopOn, TRUE);
}

bool StopRequested() {
    return g_stop;
}

void StopWorkers() {
    std::lock_guard lock(g_slotsMutex);
    PassStopOnLocked();
}

bool RoomForWorker() {
    std::lock_guard lock(g_slotsMutex);
    return g_slots.size() < kMaxWorkers;
}

std::string StartWorker(Worker& w, std::vector<std::string> args) {
    std::wstring commandLine;
    for (const std::string& word : args)
        commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(platform::Wide(word));

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    auto failed = [](const char* what) {
        return std::string(what) + ": " + platform::SystemErrorText(::GetLastError());
    };
    // Made inheritable, then the parent's ends made private: only the worker's ends go with it.
    if (!::CreatePipe(&outRead, &outWrite, &inherited, 1 << 16))
        return failed("CreatePipe");
    platform::UniqueHandle outR(outRead), outW(outWrite);
    if (!::CreatePipe(&errRead, &errWrite, &inherited, 1 << 16))
        return failed("CreatePipe");
    platform::UniqueHandle errR(errRead), errW(errWrite);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    platform::UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                            OPEN_EXISTING, 0, nullptr));
    if (!in)
        return failed("NUL");
    const std::wstring stopName = NewStopEventName();
    ::SetLastError(ERROR_SUCCESS);
    platform::UniqueHandle stop(::CreateEventW(nullptr, FALSE, FALSE, stopName.c_str()));
    if (!stop || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return failed("CreateEventW");

    // Nothing else of the parent's goes with it, whatever its caller left inheritable.
    HANDLE handed[] = {in.get(), outW.get(), errW.get()};
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::unique_ptr<char[]> attributeSpace(new char[size]);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeSpace.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return failed("InitializeProcThreadAttributeList");
    const std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, void (*)(LPPROC_THREAD_ATTRIBUTE_LIST)>
        attributesDeleted(attributes, ::DeleteProcThreadAttributeList);
    const bool listed = ::UpdateProcThreadAttribute(
        attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed, sizeof handed, nullptr, nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in.get();
    startup.StartupInfo.hStdOutput = outW.get();
    startup.StartupInfo.hStdError = errW.get();
    startup.lpAttributeList = listed ? attributes : nullptr;

    PROCESS_INFORMATION process{};
    bool started = false;
    DWORD startError = 0;
    {
        // The stop handler sees the worker from the moment it exists: a stop arriving between
        // CreateProcessW and the slot's record would miss it.
        std::lock_guard lock(g_slotsMutex);
        if (g_stop)
            return platform::Say(platform::Text::WorkerStopFirst);
        w.start = SteadyClock::now();
        // The variable is set only around the start, on the main thread, for this worker alone.
        ::SetEnvironmentVariableW(kStopEventVariable, stopName.c_str());
        started = ::CreateProcessW(g_selfPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                       (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                   nullptr, nullptr, &startup.StartupInfo, &process) != 0;
        startError = ::GetLastError();
        ::SetEnvironmentVariableW(kStopEventVariable, nullptr);
        if (started) {
            ::CloseHandle(process.hThread);
            w.slot = g_slots.size();
            Slot& slot = g_slots.emplace_back();
            slot.process = process.hProcess;
            slot.stop = stop.release();
        }
    }
    if (!started)
        return "CreateProcessW: " + platform::SystemErrorText(startError);
    w.pid = static_cast<long>(process.dwProcessId);
    // A descriptor that cannot be made leaves its stream unread: the worker still runs and is
    // judged by its end.
    if ((w.out = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(outR.get()), _O_RDONLY)) >= 0)
        outR.release();
    if ((w.err = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(errR.get()), _O_RDONLY)) >= 0)
        errR.release();
    return {};
}

void ReadWorkersToTheEnd(std::vector<Worker>& workers, WorkerLines& lines,
                         std::chrono::milliseconds wakeEvery) {
    Inbox inbox;
    std::size_t open = 0;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker& w = workers[i];
        Slot& slot = g_slots[w.slot];
        if (w.out >= 0) {
            slot.readers[0] = std::thread(ReadStream, w.out, i, true, std::ref(inbox));
            ++open;
        }
        if (w.err >= 0) {
            slot.readers[1] = std::thread(ReadStream, w.err, i, false, std::ref(inbox));
            ++open;
        }
    }
    while (open > 0) {
        for (Chunk& chunk : inbox.Take(wakeEvery)) {
            Worker& w = workers[chunk.worker];
            if (chunk.bytes.empty()) {
                --open;
                int& fd = chunk.out ? w.out : w.err;
                g_slots[w.slot].readers[chunk.out ? 0 : 1].join();
                ::_close(fd);
                fd = -1;
                if (w.out < 0 && w.err < 0)
                    w.stop = SteadyClock::now(); // its streams end as it exits
                continue;
            }
            TakeOutput(w, chunk.out, chunk.bytes, lines);
        }
        lines.Waited(workers);
    }
    // Every worker has closed its streams: each is waited for as it is reaped.
    for (Worker& w : workers)
        Reap(w);
}

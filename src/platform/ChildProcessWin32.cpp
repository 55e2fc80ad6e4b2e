// Children on Windows: CreateProcessW of the path the program was loaded from (or of a given
// path), with a handle list of just stdin, stdout and stderr; the words quoted for the C
// runtime's parser; each pipe read by a thread of its own, as anonymous pipes cannot be waited
// on; the exit code, or the NTSTATUS that ended it, and the peak working set.
//
// A child has no console of its own (CREATE_NO_WINDOW): a stop reaches it only from its parent,
// through an event of its own (each SetEvent is one stop), so the parent decides, and a closed
// console window ends the parent alone, never a confirmed transfer. The event has a name nobody
// can guess, which the child finds in its environment (platform/StopTable.h); a name, not an
// inherited handle, so that a number put there by anyone else can never be taken for one.
#include "platform/ChildProcess.h"

#include "platform/ChildTwin.h"
#include "platform/StopTable.h"
#include "platform/SystemError.h"
#include "platform/Texts.h"
#include "platform/Thread.h"
#include "platform/UniqueHandle.h"
#include "platform/WideText.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace platform {
namespace {

// How every NTSTATUS error code begins: an exception nobody handled, a process the system
// ended, STATUS_CONTROL_C_EXIT. A program's own exit codes never look like one.
constexpr DWORD kStatusErrorBits = 0xC0000000;

// The program children run; set once at start-up, before any thread, and never again.
std::wstring g_selfPath;
HANDLE g_self = nullptr;  // held open: no rename, replace or delete while it is held
std::string g_selfFailed; // why it could not be held

// A name for a child's stop event that no other program can guess or take first.
std::wstring NewStopEventName() {
    std::random_device random; // the system's own source (RtlGenRandom)
    wchar_t name[96];
    std::swprintf(name, 96, L"%ls%lu-%08x%08x%08x%08x", stops::kStopEventPrefix,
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

} // namespace

struct ChildProcess::Impl {
    UniqueHandle streams[2]; // stdout, stderr: the parent's ends
    UniqueHandle process;    // until it is reaped
    std::size_t slot = 0;    // in the table of children the stops are passed on to
};

ChildEnd ReapChild(ChildProcess::Impl& impl);

void HoldOwnProgram() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        g_selfFailed = Say(Text::WorkerOwnPath, {SystemErrorText(::GetLastError())});
        return;
    }
    path.resize(n);
    // Shared for reading only: until the program ends, the file cannot be renamed, replaced or
    // deleted, so every child runs the very program the parent is.
    const HANDLE self = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (self == INVALID_HANDLE_VALUE) {
        g_selfFailed = Say(Text::WorkerOwnFile, {SystemErrorText(::GetLastError())});
        return;
    }
    g_self = self;
    g_selfPath = std::move(path);
}

bool OwnProgramHeld(std::string& why) {
    why = g_selfFailed;
    return g_self != nullptr;
}

std::optional<ChildProcess> ChildProcess::Start(const ChildStart& start, std::string& failure) {
    if (start.program.empty() && !OwnProgramHeld(failure))
        return std::nullopt;
    const std::wstring program = start.program.empty() ? g_selfPath : Wide(start.program);
    std::wstring commandLine;
    for (const std::string& word : start.words)
        commandLine += (commandLine.empty() ? L"" : L" ") + Quoted(Wide(word));

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    auto failed = [&failure](const char* what) {
        failure = std::string(what) + ": " + SystemErrorText(::GetLastError());
        return std::nullopt;
    };
    // Made inheritable, then the parent's ends made private: only the child's ends go with it.
    if (!::CreatePipe(&outRead, &outWrite, &inherited, 1 << 16))
        return failed("CreatePipe");
    UniqueHandle outR(outRead), outW(outWrite);
    if (!::CreatePipe(&errRead, &errWrite, &inherited, 1 << 16))
        return failed("CreatePipe");
    UniqueHandle errR(errRead), errW(errWrite);
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    UniqueHandle in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherited, OPEN_EXISTING, 0, nullptr));
    if (!in)
        return failed("NUL");
    const std::wstring stopName = NewStopEventName();
    ::SetLastError(ERROR_SUCCESS);
    UniqueHandle stop(::CreateEventW(nullptr, FALSE, FALSE, stopName.c_str()));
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

    std::unique_ptr<Impl, Drop> impl(new Impl);
    PROCESS_INFORMATION process{};
    DWORD startError = ERROR_NO_PROC_SLOTS; // what a full table of children says
    // The stop handler sees the child from the moment it exists: a stop arriving between
    // CreateProcessW and the record would miss it.
    const bool recorded = stops::StartRecorded(
        [&]() -> stops::Channel {
            // The variable is set only around the start, on the main thread, for this child.
            ::SetEnvironmentVariableW(stops::kStopEventVariable, stopName.c_str());
            const bool started =
                ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                     (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                 nullptr, nullptr, &startup.StartupInfo, &process) != 0;
            startError = ::GetLastError();
            ::SetEnvironmentVariableW(stops::kStopEventVariable, nullptr);
            if (!started)
                return 0;
            ::CloseHandle(process.hThread);
            impl->process = UniqueHandle(process.hProcess);
            return reinterpret_cast<stops::Channel>(stop.release());
        },
        impl->slot);
    if (!recorded) {
        failure = Say(Text::WorkerStopFirst);
        return std::nullopt;
    }
    if (!impl->process) {
        failure = "CreateProcessW: " + SystemErrorText(startError);
        return std::nullopt;
    }
    impl->streams[0] = std::move(outR);
    impl->streams[1] = std::move(errR);
    return ChildProcess(std::move(impl));
}

ChildEnd child_twin::Reap(ChildProcess::Impl& impl) {
    for (UniqueHandle& stream : impl.streams)
        stream.reset(); // read to their end already, or never to be
    const HANDLE process = impl.process.get();
    ::WaitForSingleObject(process, INFINITE); // its streams are closed: it is ending
    DWORD code = 0;
    const bool known = ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
    ChildEnd end;
    PROCESS_MEMORY_COUNTERS memory{};
    if (::GetProcessMemoryInfo(process, &memory, sizeof memory))
        end.maxRssKb = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    if (!known) {
        end.endedBy = Say(Text::WorkerEndUnsaid);
    } else if ((code & kStatusErrorBits) == kStatusErrorBits) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
        end.endedBy = text;
        end.endedByStop = code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT);
    } else {
        end.exit = static_cast<int>(code);
    }
    stops::Forget(impl.slot, [] {});
    impl.process.reset();
    return end;
}

void child_twin::Free(ChildProcess::Impl* impl) {
    if (impl->process) // never reaped: waited for as it goes
        (void)Reap(*impl);
    delete impl;
}

namespace child_streams {

// What the reader threads hand to the main thread: one queue and one event.
struct Waiter::Impl {
    Impl() : ready(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    void Put(Chunk chunk) {
        {
            std::lock_guard lock(mutex);
            chunks.push_back(std::move(chunk));
        }
        ::SetEvent(ready.get());
    }

    std::vector<ChildProcess*> children;
    UniqueHandle ready;
    std::mutex mutex;
    std::vector<Chunk> chunks;       // guarded by the mutex
    std::deque<std::thread> readers; // two a child: stdout, stderr
};

Waiter::Waiter(const std::vector<ChildProcess*>& children) : m_impl(std::make_unique<Impl>()) {
    m_impl->children = children;
    for (std::size_t i = 0; i < children.size(); ++i)
        for (int s = 0; s < 2; ++s)
            m_impl->readers.push_back(StartThread([this, i, s] {
                const HANDLE stream = m_impl->children[i]->m_impl->streams[s].get();
                const ChildStream which = s == 0 ? ChildStream::Out : ChildStream::Err;
                char buf[8192];
                for (;;) {
                    DWORD n = 0;
                    if (!::ReadFile(stream, buf, sizeof buf, &n, nullptr) || n == 0)
                        break; // ERROR_BROKEN_PIPE: the child and all it started closed its end
                    m_impl->Put({i, which, std::string(buf, n)});
                }
                m_impl->Put({i, which, {}});
            }));
}

Waiter::~Waiter() {
    for (std::thread& reader : m_impl->readers)
        if (reader.joinable())
            reader.join();
}

std::vector<Chunk> Waiter::Next(std::chrono::milliseconds wait) {
    ::WaitForSingleObject(m_impl->ready.get(), static_cast<DWORD>(wait.count()));
    std::vector<Chunk> chunks;
    {
        std::lock_guard lock(m_impl->mutex);
        chunks.swap(m_impl->chunks);
    }
    for (const Chunk& chunk : chunks) {
        if (!chunk.bytes.empty())
            continue;
        const int s = chunk.stream == ChildStream::Out ? 0 : 1;
        m_impl->readers[chunk.child * 2 + s].join();
        m_impl->children[chunk.child]->m_impl->streams[s].reset();
    }
    return chunks;
}

} // namespace child_streams

} // namespace platform

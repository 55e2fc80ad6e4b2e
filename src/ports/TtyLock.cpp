#include "ports/TtyLock.h"

#include "platform/Texts.h"
#include "platform/UniqueFd.h"
#include "platform/WriteAll.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace ports {
namespace {

constexpr int kTakeAttempts = 4; // tries before giving up on a lock file that keeps changing
constexpr std::chrono::milliseconds kHalfWrittenWait{100}; // for a holder still writing its pid
constexpr std::size_t kLockFileMax = 64;                   // more than any pid line

// Devices held by this process, by lock name, with the pid that took them: a child made by
// fork() inherits the map but holds nothing.
std::mutex g_heldMutex;
std::map<std::string, pid_t> g_held;
std::atomic<unsigned> g_tempSeq{0};

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAlive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string PidLine(pid_t pid) {
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
    return line;
}

enum class Holder { Missing, Unreadable, Unknown, Pid };

// Reads the pid in a lock file: ASCII (the convention) or the 4-byte binary form some old
// programs wrote.
Holder ReadOnce(const std::string& path, pid_t& pid, bool& empty) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return errno == ENOENT                     ? Holder::Missing
               : errno == EACCES || errno == EPERM ? Holder::Unreadable
                                                   : Holder::Unknown;
    char text[kLockFileMax + 1] = {};
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), text, kLockFileMax);
    } while (n < 0 && errno == EINTR);
    empty = n == 0;
    if (n <= 0)
        return Holder::Unknown;
    // Text is digits, spaces and a newline; a 4-byte binary pid never is (its bytes would make
    // a pid far beyond any pid_max), though it may begin with a digit.
    const std::string_view content(text, static_cast<std::size_t>(n));
    const bool isText = content.find_first_not_of("0123456789 \n") == std::string_view::npos;
    if (!isText && content.size() == sizeof(int)) {
        int binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        pid = binary;
        return pid > 0 ? Holder::Pid : Holder::Unknown;
    }
    const char* p = text;
    while (*p == ' ')
        ++p;
    long value = 0;
    while (*p >= '0' && *p <= '9' && value < 1000000000L)
        value = value * 10 + (*p++ - '0');
    pid = static_cast<pid_t>(value);
    return pid > 0 ? Holder::Pid : Holder::Unknown;
}

Holder ReadHolder(const std::string& path, pid_t& pid) {
    bool empty = false;
    Holder holder = ReadOnce(path, pid, empty);
    if (holder == Holder::Unknown && empty) {
        // A program that creates the file and then writes may not have written yet.
        std::this_thread::sleep_for(kHalfWrittenWait);
        holder = ReadOnce(path, pid, empty);
    }
    return holder;
}

using platform::Text;

PortError BusyError(pid_t pid, const std::string& lockPath) {
    return {EBUSY, platform::Say(Text::LockInUse, {std::to_string(pid), lockPath})};
}

PortError StaleError(pid_t pid, const std::string& lockPath) {
    const std::string who = pid > 0 ? platform::Say(Text::LockStaleByProcess, {std::to_string(pid)})
                                    : platform::Say(Text::LockStaleByNobody);
    return {kStaleLockErrno, platform::Say(Text::LockStale, {lockPath, who})};
}

// A live holder of `lockPath`, or 0.
pid_t LiveHolder(const std::string& lockPath) {
    pid_t pid = 0;
    return ReadHolder(lockPath, pid) == Holder::Pid && IsAlive(pid) ? pid : 0;
}

enum class Outcome { Taken, Busy, Unwritable }; // Busy also for a stale lock kept

// Puts our pid line in `lockPath`, atomically: it is written to a temporary file that link()
// then puts in place, so nobody ever reads a half-written lock.
Outcome TakeIn(const std::string& dir, const std::string& lockPath, PortError& busy) {
    const pid_t self = ::getpid();
    const std::string temp =
        dir + "/LTMP." + std::to_string(self) + "." + std::to_string(g_tempSeq.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Outcome::Unwritable;
    const std::string line = PidLine(self);
    const bool written = platform::WriteAll(fd, line) == 0;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return Outcome::Unwritable;
    }
    Outcome outcome = Outcome::Busy;
    busy = {EBUSY, platform::Say(Text::LockChanging, {lockPath})};
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        if (::link(temp.c_str(), lockPath.c_str()) == 0) {
            outcome = Outcome::Taken;
            break;
        }
        if (errno != EEXIST) {
            outcome = Outcome::Unwritable;
            break;
        }
        pid_t pid = 0;
        const Holder holder = ReadHolder(lockPath, pid);
        if (holder == Holder::Missing)
            continue; // released meanwhile
        if (holder == Holder::Pid && IsAlive(pid)) {
            busy = BusyError(pid, lockPath);
            break;
        }
        if (holder == Holder::Unreadable) {
            // Its holder cannot be known: it may well be alive.
            busy = {EBUSY, platform::Say(Text::LockUnreadable, {lockPath})};
            break;
        }
        // Stale: its process is gone (or the file says nothing usable).
        if (::unlink(lockPath.c_str()) != 0 && (errno == EPERM || errno == EACCES)) {
            // Another user's file in the sticky folder: only its owner or root may remove it.
            busy = StaleError(holder == Holder::Pid ? pid : 0, lockPath);
            break;
        }
    }
    ::unlink(temp.c_str());
    return outcome;
}

} // namespace

std::vector<std::string> DefaultLockDirs() {
    static const char* const kRunLock = "/run/lock";
    static const char* const kVarLock = "/var/lock";
    if (IsDirectory(kRunLock))
        return {kRunLock};
    return {kVarLock};
}

std::string LockFileName(const std::string& device) {
    const auto slash = device.find_last_of('/');
    return "LCK.." + (slash == std::string::npos ? device : device.substr(slash + 1));
}

PortError DeviceLock::acquire(const std::string& device, const std::vector<std::string>& dirs) {
    release();
    const std::string name = LockFileName(device);
    const pid_t self = ::getpid();
    {
        std::lock_guard lock(g_heldMutex);
        auto it = g_held.find(name);
        if (it != g_held.end() && it->second == self)
            return {EBUSY, platform::Say(Text::LockHeldHere, {std::to_string(self)})};
        g_held[name] = self;
    }
    auto forget = [&] {
        std::lock_guard lock(g_heldMutex);
        g_held.erase(name);
    };
    for (const std::string& dir : dirs) {
        if (!IsDirectory(dir))
            continue;
        const std::string lockPath = dir + "/" + name;
        PortError busy;
        switch (TakeIn(dir, lockPath, busy)) {
        case Outcome::Taken:
            m_device = name;
            m_path = lockPath;
            return {};
        case Outcome::Busy:
            forget();
            return busy;
        case Outcome::Unwritable:
            // We can't leave our own mark here, but we still respect someone else's.
            if (const pid_t pid = LiveHolder(lockPath); pid != 0) {
                forget();
                return BusyError(pid, lockPath);
            }
            break;
        }
    }
    m_device = name; // no writable lock directory: TIOCEXCL has to do
    return {};
}

void DeviceLock::release() {
    if (!m_path.empty()) {
        // Remove it only while it is still ours.
        pid_t pid = 0;
        if (ReadHolder(m_path, pid) == Holder::Pid && pid == ::getpid())
            ::unlink(m_path.c_str());
        m_path.clear();
    }
    if (!m_device.empty()) {
        std::lock_guard lock(g_heldMutex);
        g_held.erase(m_device);
        m_device.clear();
    }
}

} // namespace ports

// Children on POSIX: fork, then execveat of the program held at start-up (or execve of a path),
// with only stdin, stdout and stderr inherited; pipes polled; wait4 for the end and its peak
// memory.
#include "platform/ChildProcess.h"

#include "platform/ChildTwin.h"
#include "platform/StopTable.h"
#include "platform/Texts.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace platform {
namespace {

// The running program, O_PATH, and why it could not be held. Set once at start-up, before any
// thread, and never again.
int g_self = -1;
int g_selfErrno = 0;

// How far MarkInheritedCloseOnExec looks without close_range: no descriptor is numbered at or
// above the hard limit, and the cap keeps a huge limit from costing seconds per child.
int DescriptorLimit() {
    constexpr rlim_t kCap = 1 << 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY)
        return static_cast<int>(kCap);
    return static_cast<int>(std::clamp<rlim_t>(limit.rlim_max, STDERR_FILENO + 1, kCap));
}

// In a child between fork and exec, so async-signal-safe calls only: every descriptor above
// stderr closes at the exec. close_range does it in one call; a kernel without it (ENOSYS) or
// without its CLOEXEC flag (EINVAL) gets each number below `limit` marked in turn.
void MarkInheritedCloseOnExec(int limit) {
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = STDERR_FILENO + 1; fd < limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC); // EBADF for the unused numbers
}

} // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;       // until it is reaped
    std::size_t slot = 0; // in the table of children the stops are passed on to
    UniqueFd streams[2];  // stdout, stderr: the parent's ends
};

void child_twin::Free(ChildProcess::Impl* impl) {
    const std::unique_ptr<ChildProcess::Impl> owned(impl);
    if (impl->pid > 0) // never reaped: waited for as it goes
        (void)Reap(*impl);
}

ChildEnd ReapChild(ChildProcess::Impl& impl);

void HoldOwnProgram() {
    g_self = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    g_selfErrno = g_self < 0 ? errno : 0;
}

bool OwnProgramHeld(std::string& why) {
    if (g_self < 0)
        why = std::string("/proc/self/exe: ") + std::strerror(g_selfErrno);
    return g_self >= 0;
}

std::optional<ChildProcess> ChildProcess::Start(const ChildStart& start, std::string& failure) {
    if (start.program.empty() && !OwnProgramHeld(failure))
        return std::nullopt;
    std::vector<std::string> words = start.words;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int descriptorLimit = DescriptorLimit();
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        failure = std::strerror(errno);
        return std::nullopt;
    }
    UniqueFd errRead(err[0]), errWrite(err[1]);
    std::unique_ptr<Impl, Drop> impl(new Impl);
    int forkErrno = EAGAIN; // what a full table of children says
    const bool recorded = stops::StartRecorded(
        [&]() -> stops::Channel {
            const pid_t pid = ::fork();
            forkErrno = errno;
            if (pid == 0) {
                stops::InChild();
                ::dup2(outWrite.get(), STDOUT_FILENO);
                ::dup2(errWrite.get(), STDERR_FILENO);
                const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::dup2(in, STDIN_FILENO);
                // Nothing else goes with it: not the parent's own files, nor what its caller
                // left open.
                MarkInheritedCloseOnExec(descriptorLimit);
                if (start.program.empty())
                    ::execveat(g_self, "", argv.data(), environ, AT_EMPTY_PATH);
                else
                    ::execve(start.program.c_str(), argv.data(), environ);
                ::_exit(127);
            }
            impl->pid = pid;
            return pid > 0 ? pid : 0;
        },
        impl->slot);
    if (!recorded) {
        failure = std::strerror(EINTR); // a stop came first
        return std::nullopt;
    }
    if (impl->pid < 0) {
        failure = std::strerror(forkErrno);
        return std::nullopt;
    }
    impl->streams[0] = std::move(outRead);
    impl->streams[1] = std::move(errRead);
    return ChildProcess(std::move(impl));
}

ChildEnd child_twin::Reap(ChildProcess::Impl& impl) {
    // Waited for without reaping it first: a zombie's pid is still its own, so a stop that comes
    // meanwhile may signal it. Reaping frees the pid for reuse, so the reaping and the clearing
    // of its slot happen with the stops held off the handler: it never signals a stranger.
    const pid_t pid = impl.pid;
    for (UniqueFd& stream : impl.streams)
        stream.reset(); // read to their end already, or never to be
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    rusage usage{};
    stops::Forget(impl.slot, [&] {
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
    });
    impl.pid = -1;
    ChildEnd end;
    end.maxRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        end.exit = WEXITSTATUS(status);
    } else {
        const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        end.endedBy = Say(Text::WorkerSignal, {std::to_string(signal)});
        end.endedByStop = stops::PassedOnSignal(signal);
    }
    return end;
}

namespace child_streams {

struct Waiter::Impl {
    std::vector<ChildProcess*> children;
};

Waiter::Waiter(const std::vector<ChildProcess*>& children)
    : m_impl(std::make_unique<Impl>(Impl{children})) {}
Waiter::~Waiter() = default;

std::vector<Chunk> Waiter::Next(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds;
    std::vector<std::pair<std::size_t, int>> owner; // child, stream
    for (std::size_t i = 0; i < m_impl->children.size(); ++i)
        for (int s = 0; s < 2; ++s)
            if (const UniqueFd& fd = m_impl->children[i]->m_impl->streams[s]; fd.valid()) {
                fds.push_back({fd.get(), POLLIN, 0});
                owner.push_back({i, s});
            }
    std::vector<Chunk> chunks;
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
        // Nothing more can be read: every stream ends here, and the children are reaped.
        for (const auto& [child, s] : owner) {
            m_impl->children[child]->m_impl->streams[s].reset();
            chunks.push_back({child, s == 0 ? ChildStream::Out : ChildStream::Err, {}});
        }
        return chunks;
    }
    for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
        if (fds[k].revents == 0)
            continue;
        const auto [child, s] = owner[k];
        UniqueFd& fd = m_impl->children[child]->m_impl->streams[s];
        const ChildStream stream = s == 0 ? ChildStream::Out : ChildStream::Err;
        char buf[8192];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            fd.reset();
            chunks.push_back({child, stream, {}});
            continue;
        }
        chunks.push_back({child, stream, std::string(buf, static_cast<std::size_t>(n))});
    }
    return chunks;
}

} // namespace child_streams

} // namespace platform

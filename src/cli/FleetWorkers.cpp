#include "cli/FleetWorkers.h"

#include "platform/Texts.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

// The stops passed on to the workers, and the dispositions a worker starts with.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kInherited[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTOU, SIGTTIN};

int g_self = -1;     // the running program, O_PATH
int g_selfErrno = 0; // why it could not be held
bool g_ignoredAtStart[NSIG] = {};

// The workers' pids, for the stop handler: written with the stops blocked, read in the handler.
constexpr std::size_t kMaxWorkers = 4096;
std::atomic<pid_t> g_pids[kMaxWorkers];
std::atomic<std::size_t> g_pidCount{0};
volatile std::sig_atomic_t g_stop = 0;

// The handler of the stops. It runs on the main thread, the only one that takes them: every
// other thread is started with them blocked (platform::StartThread), so the main thread's own
// block (StopsBlocked) keeps the handler away from the table while it changes.
extern "C" void PassStopOn(int signal) {
    const int saved = errno;
    g_stop = 1;
    const std::size_t n = g_pidCount.load();
    for (std::size_t i = 0; i < n; ++i)
        if (const pid_t pid = g_pids[i].load(); pid > 0)
            ::kill(pid, signal);
    errno = saved;
}

// Holds the stops off the main thread while it changes what the handler reads. No other thread
// takes them, so a stop that comes meanwhile waits for the end of this block.
class StopsBlocked {
public:
    StopsBlocked() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int s : kPassedOn)
            sigaddset(&stops, s);
        ::pthread_sigmask(SIG_BLOCK, &stops, &m_old);
    }
    ~StopsBlocked() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    StopsBlocked(const StopsBlocked&) = delete;
    StopsBlocked& operator=(const StopsBlocked&) = delete;

    // The mask from before, for a child to start with.
    const sigset_t& before() const { return m_old; }

private:
    sigset_t m_old;
};

// How far MarkInheritedCloseOnExec looks without close_range: no descriptor is numbered at or
// above the hard limit, and the cap keeps a huge limit from costing seconds per worker.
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

void Reap(Worker& w) {
    // Waited for without reaping it first: a zombie's pid is still its own, so a stop that comes
    // meanwhile may signal it. Reaping frees the pid for reuse, so the reaping and the clearing
    // of its slot happen with the stops blocked on this, the only thread that takes them: the
    // handler never signals a stranger.
    const auto pid = static_cast<pid_t>(w.pid);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    int status = 0;
    rusage usage{};
    {
        const StopsBlocked blocked;
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        g_pids[w.slot].store(0);
    }
    w.maxRssKb = usage.ru_maxrss;
    if (WIFEXITED(status)) {
        w.end.exit = WEXITSTATUS(status);
    } else {
        const int signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        w.end.endedBy = platform::Say(platform::Text::WorkerSignal, {std::to_string(signal)});
        w.end.endedByStop =
            std::find(std::begin(kPassedOn), std::end(kPassedOn), signal) != std::end(kPassedOn);
    }
    w.end.stopped = g_stop != 0;
}

} // namespace

void OpenStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() returns the lowest free descriptor: this very one.
        const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void HoldOwnProgram() {
    g_self = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
    g_selfErrno = g_self < 0 ? errno : 0;
}

bool OwnProgramHeld(std::string& why) {
    if (g_self < 0)
        why = std::string("/proc/self/exe: ") + std::strerror(g_selfErrno);
    return g_self >= 0;
}

void TakeOverStops() {
    for (int s : kInherited) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        g_ignoredAtStart[s] = now.sa_handler == SIG_IGN;
    }
    for (int s : kPassedOn) {
        if (g_ignoredAtStart[s])
            continue;
        struct sigaction pass {};
        pass.sa_handler = PassStopOn;
        pass.sa_flags = SA_RESTART;
        sigemptyset(&pass.sa_mask);
        for (int other : kPassedOn)
            sigaddset(&pass.sa_mask, other);
        ::sigaction(s, &pass, nullptr);
    }
    // A terminal's quit reaches the workers itself; a closed stdout is an error, not an end.
    ::signal(SIGQUIT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGCHLD, SIG_DFL); // an inherited "ignore" would leave no status to collect
}

bool StopRequested() {
    return g_stop != 0;
}

void StopWorkers() {
    const StopsBlocked blocked;
    PassStopOn(SIGTERM);
}

bool RoomForWorker() {
    return g_pidCount.load() < kMaxWorkers;
}

std::string StartWorker(Worker& w, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& word : args)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int descriptorLimit = DescriptorLimit();
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::strerror(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        const int errnum = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::strerror(errnum);
    }
    int forkErrno = 0;
    {
        // A stop arriving between fork() and the pid's record would miss this worker: it waits
        // for the record, as no other thread takes it meanwhile.
        const StopsBlocked blocked;
        w.start = SteadyClock::now();
        const pid_t pid = g_stop ? -1 : ::fork();
        w.pid = pid;
        forkErrno = g_stop ? EINTR : errno;
        if (pid == 0) {
            for (int s : kInherited)
                ::signal(s, g_ignoredAtStart[s] ? SIG_IGN : SIG_DFL);
            ::sigprocmask(SIG_SETMASK, &blocked.before(), nullptr); // one thread here
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(in, STDIN_FILENO);
            // Nothing else goes with it: not the parent's own files, nor what its caller left
            // open.
            MarkInheritedCloseOnExec(descriptorLimit);
            ::execveat(g_self, "", argv.data(), environ, AT_EMPTY_PATH);
            ::_exit(127);
        }
        if (pid > 0) {
            w.slot = g_pidCount.load();
            g_pids[w.slot].store(pid);
            g_pidCount.store(w.slot + 1);
        }
    }
    ::close(out[1]);
    ::close(err[1]);
    if (w.pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::strerror(forkErrno);
    }
    w.out = out[0];
    w.err = err[0];
    return {};
}

void ReadWorkersToTheEnd(std::vector<Worker>& workers, WorkerLines& lines,
                         std::chrono::milliseconds wakeEvery) {
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<std::size_t, bool>> owner; // worker, is stdout
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].out >= 0) {
                fds.push_back({workers[i].out, POLLIN, 0});
                owner.push_back({i, true});
            }
            if (workers[i].err >= 0) {
                fds.push_back({workers[i].err, POLLIN, 0});
                owner.push_back({i, false});
            }
        }
        if (fds.empty())
            break;
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wakeEvery.count()));
        if (ready < 0 && errno != EINTR)
            break;
        for (std::size_t k = 0; k < fds.size() && ready > 0; ++k) {
            if (fds[k].revents == 0)
                continue;
            Worker& w = workers[owner[k].first];
            int& fd = owner[k].second ? w.out : w.err;
            char buf[8192];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ::close(fd);
                fd = -1;
                if (w.out < 0 && w.err < 0)
                    w.stop = SteadyClock::now(); // its streams end as it exits
                continue;
            }
            TakeOutput(w, owner[k].second, {buf, static_cast<std::size_t>(n)}, lines);
        }
        lines.Waited(workers);
    }
    for (Worker& w : workers)
        Reap(w);
}

/*
 * Starts a program on two pipes or a pseudo-terminal and gathers its output on a reader thread
 * while the test acts on it. The constructor prepares arguments and descriptors, forks, then
 * starts read(), which appends to m_text under m_mutex and signals m_changed; waitForText,
 * closeReader and wait sleep on that condition. A byte in the wake pipe cuts the reader's poll
 * short. The exit status is collected once, by reap(), which running(), wait() and the destructor
 * share without a lock, so these calls belong on one thread.
 */
#include "LiveRun.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr auto kReaderLifetime = 15min; // a reader left behind stops by itself
constexpr auto kReaderPoll = 200ms;     // longest the reader sleeps between looks at its flags
constexpr auto kDrainLimit = 5s;        // for the last output after the program ended
constexpr auto kReapPoll = 20ms;

} // namespace

LiveRun::LiveRun(const std::string& program, const std::vector<std::string>& args,
                 const ChildEnv& env, Streams streams)
    : m_terminal(streams == Streams::Terminal) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    // Points into the strings of `words`, so `words` must be complete by now: growing it later
    // could move them.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    EnvBlock envp(env);

    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // -1 marks what was never opened, so that the failure branch below closes only real
    // descriptors.
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    int master = -1;
    char slave[128] = {};
    if (m_terminal) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, slave, sizeof slave) != 0) {
            m_error = std::string("pseudo-terminal: ") + std::strerror(errno);
            if (master >= 0)
                ::close(master);
            return;
        }
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        ::ioctl(master, TIOCSWINSZ, &size);
    } else if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                ::close(fd);
        return;
    }

    // Taken before the fork: if the test dies before the child's prctl, the death signal never
    // comes, and a changed getppid() is the only sign of it.
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL); // dies with the test, whatever kills the test
        if (::getppid() != parent)
            ::_exit(127);
        if (m_terminal) {
            ::setsid(); // a session of its own, so that the terminal becomes its controlling one
            const int fd = ::open(slave, O_RDWR);
            if (fd < 0)
                ::_exit(127);
            ::ioctl(fd, TIOCSCTTY, 0);
            ::dup2(fd, STDIN_FILENO);
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
            // When fd is itself 0, 1 or 2 it is one of the standard streams and must stay open.
            if (fd > STDERR_FILENO)
                ::close(fd);
        } else {
            ::setpgid(0, 0); // a group of its own: a kill at the end reaches what it started
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            if (in > STDERR_FILENO)
                ::close(in);
        }
        ::execve(argv[0], argv.data(), envp.get());
        ::_exit(127);
    }
    // Saved because the closes below may overwrite errno. They are needed for end of file: the
    // reader sees it only once no write end is left, this process's included.
    const int forkErrno = errno;
    if (m_terminal) {
        // The master is kept under kOut alone; kErr stays -1, so the destructor closes it once.
        m_fds[kOut] = master;
    } else {
        ::close(out[1]);
        ::close(err[1]);
        m_fds[kOut] = out[0];
        m_fds[kErr] = err[0];
    }
    if (m_pid < 0) {
        m_error = std::string("fork: ") + std::strerror(forkErrno);
        return;
    }
    m_open[kOut] = true;
    m_open[kErr] = !m_terminal;
    m_reader = std::thread([this] { read(); });
}

LiveRun::~LiveRun() {
    // Only while unreaped, since a reaped pid may belong to another process. The pid is signalled
    // besides the group because the child may not have formed its group yet.
    if (m_pid > 0 && !m_reaped) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    if (m_reader.joinable()) {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        const char byte = 's';
        (void)!::write(m_wake[1], &byte, 1);
        // Joined before the descriptors are closed, so the reader cannot poll a number that has
        // been closed or reused.
        m_reader.join();
    }
    for (int fd : {m_fds[kOut], m_fds[kErr], m_wake[0], m_wake[1]})
        if (fd >= 0)
            ::close(fd);
}

void LiveRun::read() {
    const auto end = std::chrono::steady_clock::now() + kReaderLifetime;
    while (std::chrono::steady_clock::now() < end) {
        // Rebuilt each round; poll skips entries whose fd is -1, which is how a finished or closed
        // stream drops out.
        pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        {
            const std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            for (int s : {kOut, kErr}) {
                // The reader closes the descriptor itself, between polls, so it is never closed
                // under a running poll or read.
                if (m_closeAsked[s] && m_open[s] && !m_terminal) {
                    ::close(m_fds[s]);
                    m_fds[s] = -1;
                    m_open[s] = false;
                    m_changed.notify_all();
                }
                if (m_open[s])
                    fds[s].fd = m_fds[s];
            }
        }
        if (::poll(fds, 3, static_cast<int>(kReaderPoll.count())) <= 0)
            continue;
        if (fds[2].revents != 0) {
            char drop[16];
            (void)!::read(m_wake[0], drop, sizeof drop);
        }
        for (int s : {kOut, kErr}) {
            if (fds[s].fd < 0 || fds[s].revents == 0)
                continue;
            char buffer[4096];
            // Read without the lock, so out() and err() need not wait for it. After a hang-up,
            // read still hands over what is buffered before it reports the end.
            const ssize_t n = ::read(fds[s].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            const std::lock_guard lock(m_mutex);
            if (n > 0)
                m_text[s].append(buffer, static_cast<std::size_t>(n));
            else
                m_open[s] = false; // the end, or EIO: the terminal's last user has gone
            m_changed.notify_all();
        }
    }
}

std::string LiveRun::out() const {
    const std::lock_guard lock(m_mutex);
    return m_text[kOut];
}

std::string LiveRun::err() const {
    const std::lock_guard lock(m_mutex);
    return m_text[kErr];
}

bool LiveRun::waitForText(const std::string& text, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Searches everything since the start, so text that came before the call counts, as does text
    // split over two reads. The program's end does not cut the wait short.
    return m_changed.wait_for(lock, limit, [&] {
        return m_text[kOut].find(text) != std::string::npos ||
               m_text[kErr].find(text) != std::string::npos;
    });
}

void LiveRun::closeReader(Stream stream) {
    if (m_terminal || !m_reader.joinable())
        return;
    std::unique_lock lock(m_mutex);
    m_closeAsked[stream] = true;
    const char byte = 'c';
    (void)!::write(m_wake[1], &byte, 1);
    // Waits for the reader to confirm the close, so the program's next write after this meets a
    // pipe without a reader. A second call finds the stream closed and returns at once.
    m_changed.wait_for(lock, kDrainLimit, [&] { return !m_open[stream]; });
}

void LiveRun::closeOutReader() {
    closeReader(kOut);
}

void LiveRun::closeErrReader() {
    closeReader(kErr);
}

bool LiveRun::type(const std::string& bytes) {
    if (!m_terminal || m_fds[kOut] < 0)
        return false;
    // A short write counts as failure too, though part of the bytes has then been typed.
    return ::write(m_fds[kOut], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

bool LiveRun::reap(bool block) {
    // True means nothing is left to wait for, which includes a program that never started.
    if (m_pid <= 0 || m_reaped)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    // Also reached when waitpid fails: the status then reads ended, with code -1 and signal 0.
    m_reaped = true;
    m_status.ended = true;
    if (r == m_pid && WIFEXITED(status))
        m_status.code = WEXITSTATUS(status);
    if (r == m_pid && WIFSIGNALED(status))
        m_status.signal = WTERMSIG(status);
    return true;
}

bool LiveRun::running() {
    return m_pid > 0 && !reap(false);
}

ExitStatus LiveRun::wait(std::chrono::milliseconds limit) {
    if (m_pid <= 0)
        return m_status;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!reap(false)) {
        // Tested only after a failed reap, so a limit of 0 still notices a program that has ended.
        // With a limit of 50 ms the looks come at about 0, 20, 40 and 60 ms, and the last one
        // kills.
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            reap(true);
            m_status = ExitStatus{};
            return m_status;
        }
        std::this_thread::sleep_for(kReapPoll);
    }
    std::unique_lock lock(m_mutex);
    // Bounded, because a descendant that inherited the output can hold it open after the program
    // has ended. On a terminal m_open[kErr] is never set, so only kOut counts.
    m_changed.wait_for(lock, kDrainLimit, [&] { return !m_open[kOut] && !m_open[kErr]; });
    return m_status;
}

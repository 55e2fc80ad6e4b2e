/*
 * Starts a program through fork and execve, collects what it writes through two pipes, and reaps
 * it. The RunningChild constructor does the launch, finish() polls both pipes up to a deadline and
 * then waits, and the destructor kills and reaps a child that finish() never dealt with. RunChild
 * chains these steps for callers that need no signal in between, while ChildrenOf reads /proc and
 * Lines splits captured text.
 */
#include "ChildRun.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& args,
                           const ChildSetup& setup)
    : m_start(std::chrono::steady_clock::now()) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // Built before fork: after it, the child only reads it.
    EnvBlock envp(setup.env);

    // dup2 copies do not inherit O_CLOEXEC, so the program keeps these pipes only as its standard
    // streams. If a pipe cannot be made, m_pid stays -1 and finish() returns an empty result with
    // exitCode -1.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come.
        if (::getppid() != parent)
            ::_exit(127);
        ::setpgid(0, 0); // its own group: a kill reaches what it started too
        if (!setup.workDir.empty() && ::chdir(setup.workDir.c_str()) != 0)
            ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        if (setup.stdoutPath.empty()) {
            ::dup2(out[1], STDOUT_FILENO);
        } else {
            const int file = ::open(setup.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(file, STDOUT_FILENO);
        }
        ::dup2(err[1], STDERR_FILENO);
        if (in > STDERR_FILENO)
            ::close(in);
        // After the redirects, so that a standard stream listed here really is closed for the
        // program.
        for (int fd : setup.closedFds)
            ::close(fd);
        for (int signal : setup.ignoredSignals)
            ::signal(signal, SIG_IGN);
        ::execve(program.c_str(), argv.data(), envp.get());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    if (m_pid < 0) {
        ::close(out[0]);
        ::close(err[0]);
        return;
    }
    m_out = out[0];
    m_err = err[0];
}

RunningChild::~RunningChild() {
    // The second kill covers a child that has not reached setpgid yet, whose group does not exist.
    // Once reaped, the pid may belong to another process, so nothing is sent.
    if (m_pid > 0 && !m_reaped) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_out >= 0)
        ::close(m_out);
    if (m_err >= 0)
        ::close(m_err);
}

ChildResult RunningChild::finish(std::chrono::milliseconds limit) {
    ChildResult result;
    if (m_pid <= 0 || m_reaped)
        return result;
    // Counted from the start, not from this call: 3 s after the launch, a limit of 10 s leaves 7
    // s.
    const auto deadline = m_start + limit;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-m_pid, SIGKILL);
            ::kill(m_pid, SIGKILL);
            break;
        }
        // poll skips a negative fd and leaves its revents 0, so a pipe at its end does not wake
        // the loop again.
        pollfd fds[2] = {{outOpen ? m_out : -1, POLLIN, 0}, {errOpen ? m_err : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0)
            continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(i == 0 ? m_out : m_err, buf, sizeof buf);
            if (n > 0)
                (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
            else
                (i == 0 ? outOpen : errOpen) = false;
        }
    }
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_reaped = true;
    // A timed-out child keeps -1, even if it exited by itself just before the kill.
    if (WIFEXITED(status) && !result.timedOut)
        result.exitCode = WEXITSTATUS(status);
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_start);
    return result;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        // A process that ended since readdir leaves line empty and is skipped here. In "42 (a) b)
        // S 7" the last ')' leaves " S 7", so ppid is 7.
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent)
            children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildEnv& env, std::chrono::milliseconds limit) {
    RunningChild child(program, args, ChildSetup{env, {}, {}, {}, {}});
    return child.finish(limit);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    // An empty line in the middle is kept, while a final line break adds none: "a\n\nb\n" gives
    // "a", "", "b".
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    if (at < text.size())
        lines.push_back(text.substr(at));
    return lines;
}

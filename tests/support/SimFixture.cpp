/*
 * Starts the emulator as a child process, learns its address from the first line on its stdout
 * pipe, and tears it down again. The constructor does all the starting; on failure it leaves the
 * address empty and an error text behind. stop, waitForExit and the destructor all go through
 * reap, which records the exit once in m_exited and m_exitCode. Text read past the address
 * collects in m_out, which output tops up from the same pipe.
 */
#include "SimFixture.h"

#include "ChildEnv.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPortVariables = 8; // ATUALIZA_COM1..ATUALIZA_COM8
constexpr int kPrinterNice = -5;  // ahead of the tools and tests at 0

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Nap(std::chrono::milliseconds ms) {
    std::this_thread::sleep_for(ms);
}

} // namespace

std::string SimFixture::binary() {
    return ATUALIZA_SIM_BINARY;
}

SimFixture::SimFixture(SimOptions options) {
    char pattern[] = "/tmp/atualiza-sim-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        m_error = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    m_dir = pattern;

    // Port 0 lets the kernel choose a free port, so tests can run side by side; the real number
    // comes back in the printed address.
    std::vector<std::string> args{
        binary(),    "--listen",   "127.0.0.1:0",
        "--report",  reportPath(), "--image-out",
        imagePath(), "--timeout",  std::to_string(options.lifetime.count())};
    if (!options.scenarioJson.empty()) {
        const std::string path = m_dir + "/scenario.json";
        std::ofstream(path) << options.scenarioJson;
        args.insert(args.end(), {"--scenario", path});
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here on.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvBlock envp(MakeChildEnv());

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        m_error = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const int err =
        open((m_dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        // Dies with the test, whatever kills the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test died before prctl took effect, no death signal will come; a changed parent
        // pid shows that.
        if (getppid() != parent)
            _exit(127);
        // A printer is a device of its own, not a process beside the tool: it answers as soon as
        // a loaded test machine lets it (with the right to raise it; else at the test's own).
        setpriority(PRIO_PROCESS, 0, kPrinterNice);
        // dup2 leaves the copies without close-on-exec, so they survive execve while the original
        // descriptors close.
        dup2(out[1], STDOUT_FILENO);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        execve(argv[0], argv.data(), envp.get());
        _exit(127);
    }
    // With the parent's write end still open, read would never report the end of the pipe when the
    // child exits.
    close(out[1]);
    if (err >= 0)
        close(err);
    if (m_pid < 0) {
        m_error = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        return;
    }
    m_stdout = out[0];

    // The first stdout line is the address.
    const auto end = std::chrono::steady_clock::now() + options.startLimit;
    std::string line;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            m_error = "atualiza-sim printed no address in time";
            break;
        }
        pollfd p{m_stdout, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check at the top.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = read(m_stdout, buffer, sizeof buffer);
        if (n <= 0) {
            m_error = "atualiza-sim exited before listening: " + errors();
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    if (!m_error.empty()) {
        stop();
        return;
    }
    const std::size_t newline = line.find('\n');
    m_out = line.substr(newline + 1);
    const std::string address = line.substr(0, newline);
    const std::string prefix = "rfc2217://127.0.0.1:";
    if (address.compare(0, prefix.size(), prefix) != 0) {
        m_error = "unexpected first line from atualiza-sim: " + address;
        stop();
        return;
    }
    m_address = address;
    m_port = static_cast<std::uint16_t>(std::atoi(address.c_str() + prefix.size()));

    if (options.setPortVariables) {
        for (int i = 1; i <= kPortVariables; ++i) {
            const std::string name = "ATUALIZA_COM" + std::to_string(i);
            const char* old = std::getenv(name.c_str());
            // The flag tells an unset variable from an empty one, so the destructor can restore
            // either.
            m_savedEnv.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
            setenv(name.c_str(), i == 1 ? m_address.c_str() : "", 1);
        }
    }
}

SimFixture::~SimFixture() {
    // The child must be gone first: its last writes still need the pipe's read end, and the folder
    // must not be written to while it is removed.
    stop();
    if (m_stdout >= 0)
        close(m_stdout);
    for (const auto& [name, saved] : m_savedEnv) {
        if (saved.first)
            setenv(name.c_str(), saved.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (!m_dir.empty() && std::getenv("ATUALIZA_KEEP_SIM_DIR") == nullptr) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

std::string SimFixture::errors() const {
    return ReadFile(m_dir + "/stderr.txt");
}

// Polls without blocking every 10 ms and looks at least once, even with a limit of zero. m_exited
// guards against waiting again on a pid that is already collected and may belong to another
// process. Death by a signal, or a waitpid error other than EINTR, counts as an exit with code -1.
bool SimFixture::reap(std::chrono::milliseconds limit) {
    if (m_pid <= 0 || m_exited)
        return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR)) {
            m_exited = true;
            m_exitCode = (r == m_pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        Nap(std::chrono::milliseconds(10));
    }
}

bool SimFixture::waitForExit(std::chrono::milliseconds limit, int& code) {
    if (m_pid <= 0 || !reap(limit))
        return false;
    code = m_exitCode;
    return true;
}

int SimFixture::stop(std::chrono::milliseconds grace) {
    if (m_pid <= 0)
        return -1;
    if (!m_exited) {
        kill(m_pid, SIGTERM);
        if (!reap(grace)) {
            kill(m_pid, SIGKILL);
            reap(std::chrono::seconds(5));
            m_exitCode = -1;
        }
    }
    return m_exitCode;
}

void SimFixture::drainStdout(std::chrono::milliseconds limit) {
    if (m_stdout < 0)
        return;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{m_stdout, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which
        // still takes what is already there.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return;
        char buffer[1024];
        const ssize_t n = read(m_stdout, buffer, sizeof buffer);
        if (n <= 0)
            return;
        m_out.append(buffer, static_cast<std::size_t>(n));
    }
}

// m_out grows across calls, so each returns everything since the address. m_exited changes only in
// reap, so an emulator that ended by itself still gets the zero wait until waitForExit or stop has
// noticed.
std::string SimFixture::output() {
    // Once the emulator has exited the pipe ends; while it runs, take what is there.
    drainStdout(m_exited ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0));
    return m_out;
}

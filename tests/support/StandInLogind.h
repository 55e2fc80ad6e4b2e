// A private D-Bus and a stand-in logind for tests: a dbus-daemon the test starts (and stops by
// its pid), and org.freedesktop.login1's Manager.Inhibit served from a thread of the test. Point
// DBUS_SYSTEM_BUS_ADDRESS at PrivateBus::address() and nothing reaches the machine's own bus.
#pragma once

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace standin {

using namespace std::chrono_literals;

// A dbus-daemon of the test's own, listening on a socket in a temporary folder; it allows
// everything and activates nothing, so a name nobody owns gets an immediate error.
class PrivateBus {
public:
    PrivateBus() {
        char dirTemplate[] = "/tmp/atualiza-inhibit-XXXXXX";
        if (!::mkdtemp(dirTemplate)) {
            m_error = "mkdtemp failed";
            return;
        }
        m_dir = dirTemplate;
        const std::string config = m_dir + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                                 "Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <listen>unix:path="
                              << m_dir
                              << "/bus</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow user=\"*\"/>\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\"/>\n"
                                 "    <allow receive_sender=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            m_error = "pipe2 failed";
            return;
        }
        const std::string configArg = "--config-file=" + config;
        const std::string logPath = m_dir + "/daemon.log";
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // a crashed test leaves no daemon behind
            if (::getppid() != parent)
                ::_exit(127);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            // Its complaints (e.g. about the fd limit in a container) go to a file, shown only
            // when it does not start.
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDERR_FILENO);
            ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--print-address",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        if (m_pid < 0) {
            ::close(out[0]);
            m_error = "fork failed";
            return;
        }
        // The daemon prints its address once it listens.
        std::string printed;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (int round = 0; round < 100 && printed.find('\n') == std::string::npos; ++round) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd pfd{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            printed.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (printed.find('\n') == std::string::npos) {
            std::ifstream logFile(logPath);
            const std::string log((std::istreambuf_iterator<char>(logFile)),
                                  std::istreambuf_iterator<char>());
            m_error = "dbus-daemon (from the dbus-daemon package) printed no address: '" + printed +
                      "'; it said: " + log;
            return;
        }
        m_address = printed.substr(0, printed.find('\n'));
    }

    ~PrivateBus() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            bool reaped = false;
            for (int round = 0; round < 250 && !reaped; ++round) {
                reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!reaped)
                    std::this_thread::sleep_for(20ms);
            }
            if (!reaped) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& error() const { return m_error; }
    const std::string& address() const { return m_address; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir, m_address, m_error;
    pid_t m_pid = -1;
};

enum class Answer {
    Grant,  // the write end of a fresh pipe, as logind hands out the write end of a FIFO
    Refuse, // AccessDenied, as when the session may not block shutdown
    Silent, // no answer at all
};

struct Request {
    std::string what, who, why, mode;
    bool operator==(const Request&) const = default;
};

// Owns org.freedesktop.login1 on the private bus and serves Manager.Inhibit from its own
// thread until destroyed. For every lock it grants it keeps the read end of the pipe: EOF there
// means the client let the lock go.
class FakeLogind {
public:
    FakeLogind(const std::string& address, Answer answer) : m_answer(answer) {
        if (::pipe2(m_stop, O_CLOEXEC) != 0) {
            m_error = "pipe2 failed";
            return;
        }
        int r = sd_bus_new(&m_bus);
        if (r >= 0)
            r = sd_bus_set_address(m_bus, address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(m_bus, 1);
        if (r >= 0)
            r = sd_bus_start(m_bus);
        if (r >= 0)
            r = sd_bus_add_object_vtable(m_bus, &m_slot, "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", Vtable, this);
        if (r >= 0)
            r = sd_bus_request_name(m_bus, "org.freedesktop.login1", 0);
        if (r < 0) {
            m_error = std::string("stand-in logind: ") + std::strerror(-r);
            return;
        }
        m_thread = std::thread([this] { Serve(); });
    }

    ~FakeLogind() {
        if (m_thread.joinable()) {
            const char stop = 's';
            [[maybe_unused]] const ssize_t n = ::write(m_stop[1], &stop, 1);
            m_thread.join();
        }
        sd_bus_slot_unref(m_slot);
        sd_bus_close_unref(m_bus);
        for (const int fd : m_peers)
            ::close(fd);
        for (const int fd : m_stop)
            if (fd >= 0)
                ::close(fd);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    const std::string& error() const { return m_error; }
    std::vector<Request> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<int> peers() const {
        const std::lock_guard lock(m_mutex);
        return m_peers;
    }

private:
    static int OnInhibit(sd_bus_message* call, void* userdata, sd_bus_error* /*unused*/) {
        auto& self = *static_cast<FakeLogind*>(userdata);
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        if (const int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode); r < 0)
            return r;
        {
            const std::lock_guard lock(self.m_mutex);
            self.m_requests.push_back({what, who, why, mode});
        }
        switch (self.m_answer) {
        case Answer::Grant: {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC) != 0)
                return -errno;
            {
                const std::lock_guard lock(self.m_mutex);
                self.m_peers.push_back(ends[0]);
            }
            const int r = sd_bus_reply_method_return(call, "h", ends[1]); // sends a copy
            ::close(ends[1]);
            return r;
        }
        case Answer::Refuse:
            return sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.AccessDenied",
                                              "Permission denied to block shutdown");
        case Answer::Silent:
            return 1;
        }
        return 1;
    }

    // Serves the bus until the stop pipe is written; a bounded fallback ends it regardless.
    void Serve() {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            int r = 0;
            for (int round = 0; round < 1000 && (r = sd_bus_process(m_bus, nullptr)) > 0; ++round) {
            }
            if (r < 0)
                return;
            const int events = sd_bus_get_events(m_bus);
            pollfd fds[2] = {{sd_bus_get_fd(m_bus), static_cast<short>(events > 0 ? events : 0), 0},
                             {m_stop[0], POLLIN, 0}};
            ::poll(fds, 2, 100);
            if (fds[1].revents != 0)
                return;
        }
    }

    static constexpr sd_bus_vtable Vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    const Answer m_answer;
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    int m_stop[2] = {-1, -1};
    std::string m_error;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::vector<int> m_peers;
    std::thread m_thread;
};

// True once every copy of the pipe's write end is closed: the read end then reports EOF.
inline bool PeerClosed(int readEnd, std::chrono::milliseconds wait) {
    pollfd pfd{readEnd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

} // namespace standin

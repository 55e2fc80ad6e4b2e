// The inhibitor lock against a private bus: a dbus-daemon the test starts, and a stand-in logind
// served from a thread of the test. The machine's own system bus is never used:
// DBUS_SYSTEM_BUS_ADDRESS points at the private bus before anything is taken.
#include "platform/Inhibitor.h"

#include "ChildRun.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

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
#include <optional>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::InhibitError;
using platform::Inhibitor;

namespace {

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
bool PeerClosed(int readEnd, std::chrono::milliseconds wait) {
    pollfd pfd{readEnd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0)
        return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

// Sets an environment variable for one scope, while no other thread of the test runs.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class InhibitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_bus.error(), "") << "cannot run without dbus-daemon"; }

    // Declared first: until the private bus is up, the system bus address leads nowhere, never
    // to the machine's own bus.
    ScopedEnv m_noSystemBus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/atualiza-test"};
    PrivateBus m_bus;
    ScopedEnv m_systemBus{"DBUS_SYSTEM_BUS_ADDRESS", m_bus.address().empty()
                                                         ? "unix:path=/nonexistent/atualiza-test"
                                                         : m_bus.address()};
};

TEST_F(InhibitorTest, HeldFromTakeUntilReleaseOrDestruction) {
    FakeLogind logind(m_bus.address(), Answer::Grant);
    ASSERT_EQ(logind.error(), "");
    const Request expected{std::string(platform::InhibitWhat), std::string(platform::InhibitWho),
                           std::string(platform::InhibitWhy), std::string(platform::InhibitMode)};

    // Released explicitly, after a move; Release on the moved-from holder and a second Release
    // do nothing.
    {
        auto taken = Inhibitor::Take();
        ASSERT_FALSE(taken.error) << platform::InhibitFailureLine(taken.error);
        ASSERT_TRUE(taken.lock.Held());
        ASSERT_EQ(logind.peers().size(), 1u);
        const int peer = logind.peers()[0];
        EXPECT_FALSE(PeerClosed(peer, 0ms)) << "the lock ended as soon as it was taken";

        Inhibitor moved = std::move(taken.lock);
        EXPECT_FALSE(taken.lock.Held());
        taken.lock.Release();
        EXPECT_TRUE(moved.Held());
        EXPECT_FALSE(PeerClosed(peer, 0ms)) << "a moved-from holder let the lock go";

        moved.Release();
        EXPECT_FALSE(moved.Held());
        moved.Release();
        EXPECT_TRUE(PeerClosed(peer, 5s)) << "Release left the lock held";
    }
    // Let go by the destructor.
    {
        auto taken = Inhibitor::Take();
        ASSERT_FALSE(taken.error) << platform::InhibitFailureLine(taken.error);
        ASSERT_EQ(logind.peers().size(), 2u);
        EXPECT_FALSE(PeerClosed(logind.peers()[1], 0ms));
    }
    EXPECT_TRUE(PeerClosed(logind.peers()[1], 5s)) << "the destructor left the lock held";

    EXPECT_EQ(logind.requests(), (std::vector<Request>{expected, expected}));
}

TEST_F(InhibitorTest, LockDescriptorDoesNotReachChildProcesses) {
    Inhibitor lock;
    ino_t pipeInode = 0;
    {
        FakeLogind logind(m_bus.address(), Answer::Grant);
        ASSERT_EQ(logind.error(), "");
        auto taken = Inhibitor::Take();
        ASSERT_FALSE(taken.error) << platform::InhibitFailureLine(taken.error);
        lock = std::move(taken.lock);
        struct stat peer {};
        ASSERT_EQ(::fstat(logind.peers().at(0), &peer), 0);
        pipeInode = peer.st_ino;
    } // the stand-in is gone before the fork below; the lock outlives it

    struct stat held {};
    ASSERT_EQ(::fstat(lock.Fd(), &held), 0);
    EXPECT_TRUE(S_ISFIFO(held.st_mode));
    EXPECT_EQ(held.st_ino, pipeInode) << "not the descriptor the stand-in handed out";
    EXPECT_NE(::fcntl(lock.Fd(), F_GETFD) & FD_CLOEXEC, 0);

    // A child looks for the descriptor in its own table. The inheritable copy shows that the
    // look would find one.
    const int inheritable = ::dup(lock.Fd());
    ASSERT_GE(inheritable, 0);
    const auto seen = [](int fd) {
        return RunChild("/bin/sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd)}, {}, 30s)
            .exitCode;
    };
    EXPECT_EQ(seen(lock.Fd()), 1) << "the lock leaked into a child";
    EXPECT_EQ(seen(inheritable), 0);
    ::close(inheritable);
}

enum class Bus {
    Private, // the test's dbus-daemon
    Missing, // a socket path where nothing listens
    Mute,    // a socket that takes the connection and never says a word
};

struct FileDescriptor {
    int fd = -1;
    FileDescriptor() = default;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct FailureCase {
    const char* label;
    Bus bus;
    std::optional<Answer> logind; // none: nobody owns the name
    std::chrono::milliseconds timeout;
    int errnum;       // expected errno, 0: any
    const char* name; // expected D-Bus error name, nullptr: any
};

// Shown in the test names instead of the row's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class InhibitorFailureTest : public InhibitorTest,
                             public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InhibitorFailureTest, ReturnsAnErrorAndNoLock) {
    const FailureCase& c = GetParam();
    std::optional<FakeLogind> logind;
    if (c.logind) {
        logind.emplace(m_bus.address(), *c.logind);
        ASSERT_EQ(logind->error(), "");
    }
    std::optional<ScopedEnv> otherBus;
    FileDescriptor mute;
    if (c.bus == Bus::Missing)
        otherBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_bus.dir() + "/missing");
    if (c.bus == Bus::Mute) {
        // Listening is enough: the kernel completes the connection, nobody ever reads.
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        const std::string path = m_bus.dir() + "/mute";
        path.copy(sa.sun_path, sizeof sa.sun_path - 1);
        mute.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(mute.fd, 0);
        ASSERT_EQ(::bind(mute.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(mute.fd, 4), 0);
        otherBus.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path);
    }

    const auto taken = Inhibitor::Take(platform::InhibitWho, platform::InhibitWhy, c.timeout);

    EXPECT_FALSE(taken.lock.Held());
    ASSERT_TRUE(taken.error);
    if (c.errnum != 0) {
        EXPECT_EQ(taken.error.errnum, c.errnum) << taken.error.message;
    }
    if (c.name) {
        EXPECT_EQ(taken.error.name, c.name) << taken.error.message;
    }
    const std::string line = platform::InhibitFailureLine(taken.error);
    EXPECT_EQ(line.rfind("atualiza: ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(taken.error.message), std::string::npos) << line;
    EXPECT_NE(line.find("the update goes on"), std::string::npos) << line;
    if (logind) {
        EXPECT_EQ(logind->requests().size(), 1u) << "the stand-in was not asked";
    }
}

// "No logind" and "refused" must come from an answer, not from the time limit: their error
// names say so, whatever the machine's load.
INSTANTIATE_TEST_SUITE_P(
    Cases, InhibitorFailureTest,
    ::testing::Values(
        FailureCase{"NoLogindOnTheBus", Bus::Private, std::nullopt, platform::InhibitTimeout, 0,
                    "org.freedesktop.DBus.Error.ServiceUnknown"},
        FailureCase{"NoBusAtAll", Bus::Missing, std::nullopt, platform::InhibitTimeout, ENOENT, ""},
        FailureCase{"LogindRefuses", Bus::Private, Answer::Refuse, platform::InhibitTimeout, EACCES,
                    "org.freedesktop.DBus.Error.AccessDenied"},
        FailureCase{"LogindNeverAnswers", Bus::Private, Answer::Silent, 300ms, ETIMEDOUT, nullptr},
        FailureCase{"BusNeverAnswers", Bus::Mute, std::nullopt, 300ms, ETIMEDOUT, ""}),
    [](const ::testing::TestParamInfo<FailureCase>& row) { return row.param.label; });

TEST(InhibitFailureLine, KeepsTheDetailOnOneLine) {
    const InhibitError fromBus{EACCES, "org.freedesktop.DBus.Error.AccessDenied",
                               "logind on the system bus: denied\nby policy\r"};
    EXPECT_EQ(platform::InhibitFailureLine(fromBus),
              "atualiza: could not ask the system to hold off sleep and shutdown during the "
              "update (logind on the system bus: denied by policy  "
              "[org.freedesktop.DBus.Error.AccessDenied]); the update goes on");
}

} // namespace

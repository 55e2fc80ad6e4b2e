// The inhibitor lock against a private bus: a dbus-daemon the test starts, and a stand-in logind
// served from a thread of the test. The machine's own system bus is never used:
// DBUS_SYSTEM_BUS_ADDRESS points at the private bus before anything is taken.
#include "platform/Inhibitor.h"

#include "ChildRun.h"
#include "StandInLogind.h"

#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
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
using standin::Answer;
using standin::FakeLogind;
using standin::PeerClosed;
using standin::PrivateBus;
using standin::Request;

namespace {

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

// The descriptor of this process that is open on the pipe with inode `inode`, or -1.
int DescriptorOfPipe(ino_t inode) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_ino == inode)
            return fd;
    }
    return -1;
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

    // The lock's descriptor, found as a child would find it: the one on the stand-in's pipe.
    const int lockFd = DescriptorOfPipe(pipeInode);
    ASSERT_GE(lockFd, 0) << "no descriptor holds the stand-in's pipe";
    struct stat held {};
    ASSERT_EQ(::fstat(lockFd, &held), 0);
    EXPECT_TRUE(S_ISFIFO(held.st_mode));
    EXPECT_EQ(held.st_ino, pipeInode) << "not the descriptor the stand-in handed out";
    EXPECT_NE(::fcntl(lockFd, F_GETFD) & FD_CLOEXEC, 0);

    // A child looks for the descriptor in its own table. The inheritable copy shows that the
    // look would find one.
    const int inheritable = ::dup(lockFd);
    ASSERT_GE(inheritable, 0);
    const auto seen = [](int fd) {
        return RunChild("/bin/sh", {"-c", "test -e /proc/self/fd/" + std::to_string(fd)}, {}, 30s)
            .exitCode;
    };
    EXPECT_EQ(seen(lockFd), 1) << "the lock leaked into a child";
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
    EXPECT_NE(line.find("a atualização continua"), std::string::npos) << line;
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

// A D-Bus address value with everything but the plain characters %-escaped.
std::string AddressValue(const std::string& text) {
    std::string value;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-_/.*", c)) {
            value += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02x", c);
            value += hex;
        }
    }
    return value;
}

// Only unix: sockets keep to the time limit: a unixexec: program is waited for when the
// connection closes, a tcp: host name is looked up with no limit. A list with any such entry is
// refused at once, before anything runs or is looked up, even when a unix: entry before it would
// have given the lock.
TEST_F(InhibitorTest, AddressesOtherThanUnixSocketsAreRefusedWithoutConnecting) {
    FakeLogind logind(m_bus.address(), Answer::Grant);
    ASSERT_EQ(logind.error(), "");
    const std::string marker = m_bus.dir() + "/program-ran";
    // Leaves a mark, then outlives the time limit: sd-bus ends it with a SIGTERM it ignores.
    const std::string program = "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=" +
                                AddressValue("touch '" + marker + "'; trap '' TERM; sleep 4");
    struct Row {
        const char* what;
        std::string address;
        std::string refused; // the entry the error names
    };
    const Row rows[] = {
        {"a program", program, program},
        {"a host name", "tcp:host=atualiza-bus.invalid,port=4711",
         "tcp:host=atualiza-bus.invalid,port=4711"},
        {"a program after a working socket", m_bus.address() + ";" + program, program},
        {"a kind sd-bus may learn later", "unix:path=/nonexistent/bus;x-other:name=bus",
         "x-other:name=bus"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", row.address);
        const auto start = std::chrono::steady_clock::now();
        const auto taken = Inhibitor::Take();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, platform::InhibitTimeout);
        EXPECT_FALSE(taken.lock.Held());
        EXPECT_EQ(taken.error.errnum, EINVAL);
        EXPECT_EQ(taken.error.name, "");
        EXPECT_EQ(taken.error.message,
                  "DBUS_SYSTEM_BUS_ADDRESS: só endereços unix: são usados (veio " + row.refused +
                      ")");
        EXPECT_FALSE(std::filesystem::exists(marker)) << "the address's program was run";
    }
    EXPECT_TRUE(logind.requests().empty()) << "a refused list was connected to";

    // A list of sockets is still tried in turn: the missing one first, then the bus.
    ScopedEnv sockets("DBUS_SYSTEM_BUS_ADDRESS",
                      "unix:path=" + m_bus.dir() + "/missing;" + m_bus.address());
    const auto taken = Inhibitor::Take();
    EXPECT_FALSE(taken.error) << platform::InhibitFailureLine(taken.error);
    EXPECT_TRUE(taken.lock.Held());
}

TEST(InhibitFailureLine, KeepsTheDetailOnOneLine) {
    const InhibitError fromBus{EACCES, "org.freedesktop.DBus.Error.AccessDenied",
                               "logind on the system bus: denied\nby policy\r"};
    EXPECT_EQ(platform::InhibitFailureLine(fromBus),
              "atualiza: não foi possível pedir ao sistema que adie a suspensão e o desligamento "
              "durante a atualização (logind on the system bus: denied by policy  "
              "[org.freedesktop.DBus.Error.AccessDenied]); a atualização continua");
}

} // namespace

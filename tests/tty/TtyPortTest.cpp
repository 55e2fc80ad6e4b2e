// The tty backend against real pseudo-terminals: line settings, exclusive open with lock
// files, and the read/write paths.
#include "PtyPair.h"
#include "ports/LineSpeeds.h"
#include "ports/PortOpenAdvice.h"
#include "ports/SerialPort.h"
#include "ports/TtyLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ports::ReadStatus;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string PidLine(pid_t pid) {
    char line[16];
    std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(pid));
    return line;
}

std::string BinaryPid(pid_t pid) {
    const int value = pid;
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The pid of a process that has just ended and been reaped.
pid_t DeadPid() {
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

std::string RealPath(const std::string& path) {
    return fs::canonical(path).string();
}

constexpr uid_t kNobody = 65534;    // the unprivileged user a root run gives the device to
constexpr int kCannotDropRoot = 77; // child exit code: still root, the check would prove nothing

// Runs `body` in a child process as an ordinary user and returns its exit code, or -1 when the
// child did not exit. TIOCEXCL does not stop root, so a root run hands the child to nobody.
template <typename Body> int ExitCodeAsOrdinaryUser(Body body) {
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(kCannotDropRoot);
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Whether the tty behind `fd` still turns other openers away (root excepted).
bool IsExclusive(int fd) {
    int on = 0;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &on), 0) << std::strerror(errno);
    return on != 0;
}

// A scratch directory removed afterwards.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/atualiza-tty-XXXXXX";
        if (::mkdtemp(pattern))
            m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty())
            fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// --- lock files ------------------------------------------------------------------------------

TEST(DeviceLock, WritesPidLineAndRemovesItOnRelease) {
    TempDir dir;
    ports::DeviceLock lock;
    ASSERT_FALSE(lock.acquire("/dev/ttyFAKE0", {dir.path()}));
    EXPECT_EQ(lock.path(), dir.path() + "/LCK..ttyFAKE0");
    EXPECT_EQ(ReadFile(lock.path()), PidLine(::getpid()));
    lock.release();
    EXPECT_FALSE(fs::exists(dir.path() + "/LCK..ttyFAKE0"));
    // Only the lock itself is left behind, never a temporary file.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DeviceLock, ExistingLockFileDecidesByItsHolder) {
    struct Case {
        const char* what;
        std::string content;
        pid_t holder; // the live holder named in the refusal, 0 when the lock is taken over
    };
    const pid_t parent = ::getppid(); // alive while we run
    const pid_t dead = DeadPid();
    const Case cases[] = {
        {"live holder", PidLine(parent), parent},
        {"live holder, binary pid", BinaryPid(parent), parent},
        {"our own pid", PidLine(::getpid()), ::getpid()},
        {"dead holder", PidLine(dead), 0},
        {"dead holder, binary pid", BinaryPid(dead), 0},
        // Its first byte is the digit '1', yet it is no text: beyond any pid_max.
        {"binary pid that looks like a digit", BinaryPid(0x7F000031), 0},
        {"garbage", "not a pid\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string lockPath = dir.path() + "/LCK..ttyFAKE1";
        WriteFile(lockPath, c.content);
        ports::DeviceLock lock;
        const ports::PortError error = lock.acquire("/dev/ttyFAKE1", {dir.path()});
        if (c.holder != 0) {
            EXPECT_EQ(error.errnum, EBUSY);
            EXPECT_NE(error.message.find(std::to_string(c.holder)), std::string::npos)
                << error.message;
            EXPECT_EQ(ReadFile(lockPath), c.content); // left alone
        } else {
            EXPECT_FALSE(error) << error.message;
            EXPECT_EQ(ReadFile(lockPath), PidLine(::getpid())); // taken over
        }
    }
}

// What acquire() says to another user (nobody) about a lock file of root's: its error number,
// message and the advice line, as the child saw them.
std::string AcquireAsNobody(const std::string& dir, const std::string& device) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return "no user nobody";
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
        ports::DeviceLock lock;
        const ports::PortError error = lock.acquire(device, {dir});
        const std::string text = std::to_string(error.errnum) + "\n" + error.message + "\n" +
                                 ports::PortOpenAdvice(error.errnum, error.message);
        (void)!::write(report[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the child failed";
}

// A lock that a run under sudo left behind, in the sticky lock folder: this user may not remove
// it. Said as it is - which process, that it no longer runs, and the command that removes it -
// never as a busy port. One this user may not even read is said as possibly held.
TEST(DeviceLock, ALockOfAnotherUserIsSaidAsItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "leaving a lock file of another user needs root";
    const pid_t dead = DeadPid();
    struct Case {
        const char* what;
        mode_t mode;
        int errnum;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const std::string lockName = "LCK..ttyFAKE3";
    const Case cases[] = {
        {"stale, readable",
         0644,
         ports::kStaleLockErrno,
         {"arquivo de trava abandonado ",
          "o processo " + std::to_string(dead) + ", que não está mais em execução",
          "não pode removê-lo", "sudo rm "},
         {"não para de mudar", "outro programa está usando"}},
        {"unreadable", 0600, EBUSY, {"não pode ser lido"}, {"abandonado"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0); // as /run/lock: everyone's, sticky
        const std::string lockPath = dir.path() + "/" + lockName;
        WriteFile(lockPath, PidLine(dead)); // root's file
        ASSERT_EQ(::chmod(lockPath.c_str(), c.mode), 0);
        const std::string text = AcquireAsNobody(dir.path(), "/dev/ttyFAKE3");
        EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(c.errnum)) << text;
        for (const std::string& says : c.says)
            EXPECT_NE(text.find(says), std::string::npos) << says << "\n" << text;
        for (const std::string& never : c.never)
            EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
        EXPECT_EQ(ReadFile(lockPath), PidLine(dead)); // still there: not ours to remove
    }
    // The stale one names the very file to remove.
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    WriteFile(dir.path() + "/" + lockName, PidLine(dead));
    EXPECT_NE(
        AcquireAsNobody(dir.path(), "/dev/ttyFAKE3").find("sudo rm " + dir.path() + "/" + lockName),
        std::string::npos);
}

TEST(DeviceLock, NoLockDirectoryStillKeepsTheDeviceToOneOpenHere) {
    ports::DeviceLock first;
    ASSERT_FALSE(first.acquire("/dev/ttyFAKE2", {"/nonexistent/lock"}));
    EXPECT_EQ(first.path(), "");
    ports::DeviceLock second;
    EXPECT_EQ(second.acquire("/dev/ttyFAKE2", {"/nonexistent/lock"}).errnum, EBUSY);
    first.release();
    EXPECT_FALSE(second.acquire("/dev/ttyFAKE2", {"/nonexistent/lock"}));
}

// --- the port on a pty -----------------------------------------------------------------------

class TtyPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.ok());
        // Held open by the test so the line settings can be set before and read after.
        m_slaveFd = ::open(m_pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(m_slaveFd, 0);
    }
    void TearDown() override {
        if (m_slaveFd >= 0)
            ::close(m_slaveFd);
    }

    std::unique_ptr<ports::SerialPort> Open() {
        ports::OpenResult opened = ports::OpenTtyPort(m_pty.slave(), false);
        EXPECT_FALSE(opened.error) << opened.error.message;
        EXPECT_TRUE(opened.port);
        return std::move(opened.port);
    }

    termios Line() const {
        termios tio{};
        EXPECT_EQ(::tcgetattr(m_slaveFd, &tio), 0);
        return tio;
    }

    // Turns on what configure must turn off, and checks the pty kept it.
    void SetCookedLine() {
        termios tio = Line();
        tio.c_cflag |= CRTSCTS | CSTOPB;
        tio.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD);
        tio.c_iflag |= IXON | IXOFF | IXANY | ICRNL | ISTRIP;
        tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
        tio.c_oflag |= OPOST;
        tio.c_cc[VMIN] = 4;
        tio.c_cc[VTIME] = 3;
        cfsetispeed(&tio, B2400);
        cfsetospeed(&tio, B2400);
        ASSERT_EQ(::tcsetattr(m_slaveFd, TCSANOW, &tio), 0);
        const termios now = Line();
        ASSERT_EQ(now.c_cflag & (CRTSCTS | CSTOPB), static_cast<tcflag_t>(CRTSCTS | CSTOPB));
        ASSERT_EQ(now.c_iflag & (IXON | IXOFF | IXANY),
                  static_cast<tcflag_t>(IXON | IXOFF | IXANY));
        ASSERT_EQ(now.c_lflag & ICANON, static_cast<tcflag_t>(ICANON));
    }

    // The line as configure must leave it, whatever the speed.
    void ExpectRaw() const {
        const termios tio = Line();
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 0);
    }

    // Lets an ordinary user open the pty, as the dialout group would a serial device.
    void OpenToEveryone() const {
        ASSERT_EQ(::chmod(m_pty.slave().c_str(), 0666), 0) << std::strerror(errno);
    }

    std::string LockPath() const {
        return ports::DefaultLockDirs().front() + "/" +
               ports::LockFileName(RealPath(m_pty.slave()));
    }

    // Where our lock file for the pty goes, or "" when no lock directory is writable here.
    std::string WritableLockPath() const {
        ports::DeviceLock probe;
        if (probe.acquire(RealPath(m_pty.slave())))
            return {};
        return probe.path();
    }

    PtyPair m_pty;
    int m_slaveFd = -1;
};

TEST_F(TtyPortTest, ConfigureSetsRawEightNOneWithoutFlowControl) {
    struct Case {
        std::uint32_t baud;
        speed_t code;
    };
    // Every speed offered.
    for (const Case c : {Case{1200, B1200}, Case{2400, B2400}, Case{4800, B4800}, Case{9600, B9600},
                         Case{19200, B19200}, Case{38400, B38400}, Case{57600, B57600},
                         Case{115200, B115200}, Case{230400, B230400}}) {
        SCOPED_TRACE(c.baud);
        SetCookedLine();
        auto port = Open();
        ASSERT_TRUE(port);
        const ports::PortError error = port->configure(c.baud);
        EXPECT_FALSE(error) << error.message;
        const termios tio = Line();
        EXPECT_EQ(cfgetospeed(&tio), c.code);
        EXPECT_EQ(cfgetispeed(&tio), c.code);
        ExpectRaw();
    }
}

TEST_F(TtyPortTest, ConfigureRefusesOtherSpeeds) {
    auto port = Open();
    ASSERT_TRUE(port);
    for (const std::uint32_t baud : {0u, 300u, 14400u, 460800u}) {
        const ports::PortError error = port->configure(baud);
        EXPECT_EQ(error.errnum, EINVAL) << baud;
        EXPECT_NE(error.message.find(std::to_string(baud)), std::string::npos) << error.message;
    }
}

// The caller keeps a port whose speed was refused, so the line must be raw all the same: bytes
// through the pty pass untouched both ways, with no echo, and a byte with no line end after it
// is read at once.
TEST_F(TtyPortTest, RefusedSpeedStillLeavesTheLineRaw) {
    // No such speed anywhere, and a real line speed that this port does not offer.
    for (const std::uint32_t baud : {12345u, 460800u}) {
        SCOPED_TRACE(baud);
        SetCookedLine();
        auto port = Open();
        ASSERT_TRUE(port);
        const ports::PortError error = port->configure(baud);
        EXPECT_EQ(error.errnum, EINVAL);
        EXPECT_NE(error.message.find(std::to_string(baud)), std::string::npos) << error.message;
        ExpectRaw();
        const termios tio = Line();
        EXPECT_EQ(cfgetospeed(&tio), B2400); // the speed it had, never B0 (hang-up)

        const std::vector<std::uint8_t> fromPrinter = {0x0D, 0x0A, 0x13, 0x55}; // CR LF XOFF U
        ASSERT_TRUE(m_pty.send(fromPrinter.data(), fromPrinter.size()));
        std::vector<std::uint8_t> received;
        std::uint8_t buf[64];
        std::size_t got = 0;
        while (received.size() < fromPrinter.size() &&
               port->read(buf, sizeof buf, got, 2000) == ReadStatus::Data)
            received.insert(received.end(), buf, buf + got);
        // A cooked line would stop our output on that XOFF, so the writes below wait for this.
        ASSERT_EQ(received, fromPrinter);

        // An echo of what came in would reach the device before these bytes.
        const std::vector<std::uint8_t> toPrinter = {0x0A, 0x5A};
        ASSERT_TRUE(port->write(toPrinter.data(), toPrinter.size()));
        EXPECT_EQ(m_pty.receive(toPrinter.size()), toPrinter);
        EXPECT_TRUE(m_pty.receive(1, 100ms).empty()) << "more than was written reached the device";
    }
}

TEST_F(TtyPortTest, ProbeOpensAndReleasesWithoutTouchingTheLine) {
    SetCookedLine();
    const ports::OpenResult probe = ports::OpenTtyPort(m_pty.slave(), true);
    EXPECT_FALSE(probe.error) << probe.error.message;
    EXPECT_FALSE(probe.port);
    EXPECT_EQ(Line().c_lflag & ICANON, static_cast<tcflag_t>(ICANON));
    EXPECT_FALSE(fs::exists(LockPath()));
    EXPECT_TRUE(Open()); // nothing is left held
}

TEST_F(TtyPortTest, SecondOpenInThisProcessFailsUntilTheFirstCloses) {
    auto first = Open();
    ASSERT_TRUE(first);
    for (const bool probe : {false, true}) {
        const ports::OpenResult second = ports::OpenTtyPort(m_pty.slave(), probe);
        EXPECT_EQ(second.error.errnum, EBUSY) << second.error.message;
        EXPECT_NE(second.error.message.find(std::to_string(::getpid())), std::string::npos);
        EXPECT_FALSE(second.port);
    }
    first.reset();
    EXPECT_FALSE(fs::exists(LockPath()));
    EXPECT_TRUE(Open());
}

TEST_F(TtyPortTest, SecondProcessCannotOpenAHeldDevice) {
    if (WritableLockPath().empty())
        GTEST_SKIP() << "no writable lock directory";
    auto port = Open();
    ASSERT_TRUE(port);
    const std::string self = std::to_string(::getpid());
    // The child is a second instance of the program, with our user (root included).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int failures = 0;
        for (const bool probe : {false, true}) {
            const ports::OpenResult opened = ports::OpenTtyPort(m_pty.slave(), probe);
            if (opened.error.errnum == EBUSY &&
                opened.error.message.find(self) != std::string::npos && !opened.port)
                ++failures;
        }
        ::_exit(failures == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second process got the device";
}

// The exclusive mark belongs to the tty: on a pty it outlives our close. Once the tool lets go,
// another program, or the tool itself after its probe, must be able to open the device.
TEST_F(TtyPortTest, ClosingLeavesTheDeviceToTheNextOpener) {
    OpenToEveryone();
    for (const bool probe : {true, false}) {
        SCOPED_TRACE(probe ? "after a probe" : "after open and close");
        if (probe) {
            const ports::OpenResult probed = ports::OpenTtyPort(m_pty.slave(), true);
            ASSERT_FALSE(probed.error) << probed.error.message;
        } else {
            auto port = Open();
            ASSERT_TRUE(port);
            EXPECT_FALSE(port->configure(9600));
            EXPECT_TRUE(IsExclusive(m_slaveFd)); // kept while we hold it
        }
        EXPECT_FALSE(IsExclusive(m_slaveFd));

        // Another program's plain open, and the tool's own open (what follows the probe that
        // listed the port); each failure sets its bit.
        constexpr int kPlainOpenRefused = 1;
        constexpr int kPortOpenRefused = 2;
        const std::string& slave = m_pty.slave();
        const int code = ExitCodeAsOrdinaryUser([&slave] {
            int refused = 0;
            const int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                refused |= kPlainOpenRefused;
            else
                ::close(fd);
            if (!ports::OpenTtyPort(slave, false).port)
                refused |= kPortOpenRefused;
            return refused;
        });
        if (code == kCannotDropRoot)
            continue; // the flag read back above is all a root-only run can show
        EXPECT_EQ(code, 0) << "refused: " << (code & kPlainOpenRefused ? "open(2) " : "")
                           << (code & kPortOpenRefused ? "the tool's open" : "");
    }
}

TEST_F(TtyPortTest, FailedOpenAfterMarkingTheDeviceLeavesItUnmarked) {
    const std::string& slave = m_pty.slave();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One descriptor left: the device takes it, and the eventfd after it finds none.
        const int lowestFree = ::fcntl(m_slaveFd, F_DUPFD, 0);
        ::close(lowestFree);
        const rlimit limit{static_cast<rlim_t>(lowestFree) + 1,
                           static_cast<rlim_t>(lowestFree) + 1};
        if (lowestFree < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            ::_exit(2);
        const ports::OpenResult opened = ports::OpenTtyPort(slave, false);
        ::_exit(opened.error.errnum == EMFILE && !opened.port ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the open did not fail at the eventfd";
    EXPECT_FALSE(IsExclusive(m_slaveFd));
}

TEST_F(TtyPortTest, StaleLockIsTakenOverAndRemovedOnClose) {
    const std::string lockPath = WritableLockPath();
    if (lockPath.empty())
        GTEST_SKIP() << "no writable lock directory";
    WriteFile(lockPath, PidLine(DeadPid()));
    auto port = Open();
    ASSERT_TRUE(port);
    EXPECT_EQ(ReadFile(lockPath), PidLine(::getpid()));
    port.reset();
    EXPECT_FALSE(fs::exists(lockPath));
}

TEST(TtyPortOpen, FailedOpenLeavesNoLock) {
    TempDir dir;
    const std::string notATty = dir.path() + "/ttyNOTATTY";
    WriteFile(notATty, "x");
    const std::string lockPath =
        ports::DefaultLockDirs().front() + "/" + ports::LockFileName(notATty);
    const ports::OpenResult opened = ports::OpenTtyPort(notATty, false);
    EXPECT_EQ(opened.error.errnum, ENOTTY) << opened.error.message;
    EXPECT_FALSE(opened.port);
    EXPECT_FALSE(fs::exists(lockPath));

    const ports::OpenResult missing = ports::OpenTtyPort(dir.path() + "/ttyNONE", false);
    EXPECT_EQ(missing.error.errnum, ENOENT) << missing.error.message;
}

TEST_F(TtyPortTest, ReadsDataAndTimesOut) {
    auto port = Open();
    ASSERT_TRUE(port);
    ASSERT_FALSE(port->configure(9600));
    std::uint8_t buf[64];
    std::size_t got = 99;
    EXPECT_EQ(port->read(buf, sizeof buf, got, 50), ReadStatus::Timeout);
    EXPECT_EQ(got, 0u);

    ASSERT_TRUE(m_pty.send("hello"));
    std::string text;
    while (text.size() < 5) {
        ASSERT_EQ(port->read(buf, sizeof buf, got, 5000), ReadStatus::Data);
        ASSERT_GT(got, 0u);
        text.append(reinterpret_cast<const char*>(buf), got);
    }
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(port->modemStatus(), 0u); // a pty has no modem lines
    EXPECT_TRUE(port->purge());
}

TEST_F(TtyPortTest, CancelWakesAReadAndSticks) {
    auto port = Open();
    ASSERT_TRUE(port);
    ASSERT_FALSE(port->configure(9600));
    std::atomic<ReadStatus> status{ReadStatus::Data};
    std::thread reader([&] {
        std::uint8_t buf[16];
        std::size_t got = 0;
        status = port->read(buf, sizeof buf, got, 10000);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    port->cancelRead();
    reader.join();
    EXPECT_EQ(status.load(), ReadStatus::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Later reads say so at once, data waiting or not.
    ASSERT_TRUE(m_pty.send("x"));
    std::uint8_t buf[16];
    std::size_t got = 0;
    EXPECT_EQ(port->read(buf, sizeof buf, got, 10000), ReadStatus::Cancelled);
    EXPECT_EQ(port->read(buf, sizeof buf, got, -1), ReadStatus::Cancelled);
}

TEST_F(TtyPortTest, DeviceGoneEndsReadsForGood) {
    ::close(m_slaveFd); // only the port holds the slave side now
    m_slaveFd = -1;
    auto port = Open();
    ASSERT_TRUE(port);
    ASSERT_FALSE(port->configure(9600));
    std::atomic<ReadStatus> status{ReadStatus::Data};
    std::thread reader([&] {
        std::uint8_t buf[16];
        std::size_t got = 0;
        status = port->read(buf, sizeof buf, got, 10000);
    });
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    m_pty.closeMaster();
    reader.join();
    EXPECT_EQ(status.load(), ReadStatus::Closed);
    std::uint8_t buf[16];
    std::size_t got = 0;
    EXPECT_EQ(port->read(buf, sizeof buf, got, -1), ReadStatus::Closed);
    EXPECT_EQ(port->read(buf, sizeof buf, got, 10000), ReadStatus::Closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const std::uint8_t byte = 0x55;
    EXPECT_FALSE(port->write(&byte, 1));
}

TEST_F(TtyPortTest, WriteDeliversMoreThanTheDriverHoldsWhileAReadWaits) {
    auto port = Open();
    ASSERT_TRUE(port);
    ASSERT_FALSE(port->configure(115200));
    // Several times what a pty buffers, so the write has to wait for room.
    std::vector<std::uint8_t> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    std::vector<std::uint8_t> received;
    std::thread device([&] { received = m_pty.receive(data.size()); });
    std::atomic<ReadStatus> status{ReadStatus::Data};
    std::thread reader([&] {
        std::uint8_t buf[16];
        std::size_t got = 0;
        status = port->read(buf, sizeof buf, got, 10000);
    });
    EXPECT_TRUE(port->write(data.data(), data.size()));
    device.join();
    port->cancelRead();
    reader.join();
    EXPECT_EQ(status.load(), ReadStatus::Cancelled);
    EXPECT_EQ(received, data);
}

// A device that stops taking bytes (a stalled USB adapter; here a pty whose master nobody reads,
// so the slave's output fills): frames go out until the driver is full, then the next write
// fails by its limit, or at once when told to stop; the port takes frames again once the device
// drains.
TEST_F(TtyPortTest, AWriteToADeviceThatTakesNothingEndsWithAFailure) {
    struct Case {
        const char* what;
        bool cancel; // cancelRead() while the write waits
    };
    constexpr std::uint32_t kBaud = 115200;
    constexpr std::size_t kFrame = 1030; // about a block's frame
    constexpr int kMaxFrames = 500;      // far more than any pty holds
    const auto limit = ports::WriteLimit(kFrame, kBaud);
    for (const Case c : {Case{"the limit passes", false}, Case{"told to stop", true}}) {
        SCOPED_TRACE(c.what);
        auto port = Open();
        ASSERT_TRUE(port);
        ASSERT_FALSE(port->configure(kBaud));
        const std::vector<std::uint8_t> frame(kFrame, 0x5A);
        std::atomic<int> sent{0};
        auto failed = std::async(std::launch::async, [&] {
            for (int i = 0; i < kMaxFrames; ++i) {
                const auto start = std::chrono::steady_clock::now();
                if (!port->write(frame.data(), frame.size()))
                    return std::chrono::steady_clock::now() - start;
                ++sent;
            }
            return std::chrono::steady_clock::duration::max();
        });
        if (c.cancel) {
            // Stopped once the line has stopped taking frames.
            int before = -1;
            for (int i = 0; i < 100 && sent.load() != before; ++i) {
                before = sent.load();
                std::this_thread::sleep_for(100ms);
            }
            port->cancelRead();
        }
        // The old wait had no limit: a write still waiting long after it is unblocked by a
        // cancel, so that the test ends and says so.
        const bool ended = failed.wait_for(limit + 10s) == std::future_status::ready;
        if (!ended)
            port->cancelRead();
        const auto took = failed.get();
        ASSERT_TRUE(ended) << "a write was still waiting "
                           << std::chrono::duration_cast<std::chrono::seconds>(limit + 10s).count()
                           << " s after it began";
        ASSERT_NE(took, std::chrono::steady_clock::duration::max()) << "the pty took everything";
        EXPECT_GT(sent.load(), 0) << "frames went out until the driver was full";
        if (c.cancel)
            EXPECT_LT(took, limit);
        else
            EXPECT_GE(took, limit);
        EXPECT_LT(took, limit + 5s);

        // The device drains again: the next frame goes out whole.
        (void)m_pty.receive(SIZE_MAX, 200ms);
        if (!c.cancel) {
            const std::vector<std::uint8_t> next = {0x02, 0x10, 0x20, 0x03};
            ASSERT_TRUE(port->write(next.data(), next.size()));
            EXPECT_EQ(m_pty.receive(next.size(), 2s), next);
        }
    }
}

} // namespace

// The trace file: only a regular file is written. Whatever else stands at the name (a FIFO, a
// terminal, a socket, a folder, a symbolic link) is refused at once and left as it was, and the
// command line says so before it touches the port.
#include "trace/TraceFile.h"

#include "ChildRun.h"
#include "PtyPair.h"
#include "SimFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";

// A scratch folder removed afterwards.
struct ScratchDir {
    ScratchDir() {
        char pattern[] = "/tmp/atualiza-trace-XXXXXX";
        if (::mkdtemp(pattern))
            path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

// The trace's lines without their time stamps (spaces, the seconds, a point, three digits, a
// space). A line without one is kept whole after "?", so that it fails any comparison.
std::string WithoutStamps(const std::string& text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        const bool ended = end != std::string::npos;
        if (!ended)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        std::size_t i = line.find_first_not_of(' ');
        const std::size_t seconds = i;
        while (i < line.size() && digit(line[i]))
            ++i;
        const bool stamped = seconds != std::string::npos && seconds > 0 && i > seconds &&
                             i + 5 <= line.size() && line[i] == '.' && digit(line[i + 1]) &&
                             digit(line[i + 2]) && digit(line[i + 3]) && line[i + 4] == ' ';
        out += stamped ? line.substr(i + 5) : "?" + line;
        if (ended)
            out += '\n';
        at = end + 1;
    }
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

extern "C" void Wake(int) {}

// Ends a call that blocks after `seconds` instead of letting it hang the test: SIGALRM, caught
// without SA_RESTART, makes the call fail with EINTR.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) {
        struct sigaction wake {};
        wake.sa_handler = Wake;
        sigemptyset(&wake.sa_mask);
        ::sigaction(SIGALRM, &wake, &m_old);
        ::alarm(seconds);
    }
    ~Watchdog() {
        ::alarm(0);
        ::sigaction(SIGALRM, &m_old, nullptr);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    struct sigaction m_old {};
};

// Counts the opens and changes of what stands at a path while it lives.
class Touches {
public:
    explicit Touches(const std::string& path)
        : m_inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_inotify.fd >= 0)
            m_watch = ::inotify_add_watch(m_inotify.fd, path.c_str(),
                                          IN_OPEN | IN_MODIFY | IN_ATTRIB | IN_DONT_FOLLOW);
    }
    bool ok() const { return m_watch >= 0; }
    int count() {
        int events = 0;
        alignas(inotify_event) char buf[4096];
        for (int round = 0; round < 64; ++round) {
            const ssize_t n = ::read(m_inotify.fd, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                events += (e->mask & (IN_OPEN | IN_MODIFY | IN_ATTRIB)) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return events;
    }

private:
    Descriptor m_inotify;
    int m_watch = -1;
};

TEST(TraceFileTest, WhatIsNoRegularFileIsRefusedAtOnceAndLeftAsItWas) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    PtyPair pty;
    ASSERT_TRUE(pty.ok());

    const std::string lonelyFifo = dir.path + "/fifo";
    const std::string readFifo = dir.path + "/fifo-with-reader";
    ASSERT_EQ(::mkfifo(lonelyFifo.c_str(), 0644), 0) << std::strerror(errno);
    ASSERT_EQ(::mkfifo(readFifo.c_str(), 0644), 0) << std::strerror(errno);
    // With a reader, an open for writing would succeed at once: only the check refuses it.
    const Descriptor reader(::open(readFifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.fd, 0) << std::strerror(errno);

    const std::string socketPath = dir.path + "/socket";
    const Descriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socketPath.copy(sa.sun_path, sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);

    const std::string folder = dir.path + "/folder";
    std::filesystem::create_directory(folder);

    const std::string precious = dir.path + "/precious.txt";
    std::ofstream(precious) << "keep\n";
    const std::string link = dir.path + "/link.txt";
    std::filesystem::create_symlink(precious, link);

    struct Row {
        const char* what;
        std::string path;
        std::string watched; // where an open or a truncation would show
        std::string says;    // after "PATH: "
    };
    const Row rows[] = {
        {"a FIFO with no reader", lonelyFifo, lonelyFifo, "não é um arquivo comum (um FIFO)"},
        {"a FIFO with a reader", readFifo, readFifo, "não é um arquivo comum (um FIFO)"},
        {"a terminal", pty.slave(), pty.slave(), "não é um arquivo comum (um dispositivo)"},
        {"a socket", socketPath, socketPath, "não é um arquivo comum (um socket)"},
        {"a folder", folder, folder, "não é um arquivo comum (uma pasta)"},
        {"a symbolic link to a file", link, precious, "é um link simbólico"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Touches touches(row.watched);
        ASSERT_TRUE(touches.ok()) << std::strerror(errno);
        const auto start = std::chrono::steady_clock::now();
        std::optional<TraceFile> trace;
        {
            const Watchdog watchdog(5);
            trace.emplace(row.path);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_FALSE(trace->ok());
        EXPECT_EQ(trace->error(), row.path + ": " + row.says);
        trace->Note("nothing may arrive");
        trace.reset();
        EXPECT_EQ(touches.count(), 0) << "opened or changed";
    }
    EXPECT_EQ(FileText(precious), "keep\n");
    EXPECT_TRUE(pty.receive(1, 100ms).empty()) << "trace lines reached the terminal";
    char byte = 0;
    EXPECT_EQ(::read(reader.fd, &byte, 1), 0) << "trace lines reached the FIFO's reader";
}

// The descriptor the trace writes to, found by the file it leads to.
int DescriptorOf(const std::string& path) {
    const std::string canonical = std::filesystem::canonical(path).string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
        if (std::filesystem::read_symlink(entry.path(), ec).string() == canonical)
            return std::stoi(entry.path().filename().string());
    return -1;
}

TEST(TraceFileTest, ARegularFileIsEmptiedOrCreatedThenWrittenLineByLine) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string old = dir.path + "/old-trace.txt";
    std::ofstream(old) << "     0.100 a line of the last run\n     0.200 and another\n";
    ASSERT_EQ(::chmod(old.c_str(), 0600), 0);
    struct Row {
        const char* what;
        std::string path;
        mode_t mode; // the file's mode afterwards
    };
    const Row rows[] = {
        {"an earlier trace", old, 0600},             // its mode is the owner's choice
        {"a new name", dir.path + "/new.txt", 0644}, // whatever the umask
    };
    const mode_t savedUmask = ::umask(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TraceFile trace(row.path);
        ASSERT_TRUE(trace.ok()) << trace.error();
        EXPECT_EQ(trace.error(), "");
        EXPECT_EQ(FileText(row.path), "") << "not emptied when opened";
        struct stat st {};
        ASSERT_EQ(::stat(row.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);

        // Written in blocking mode, and not handed to programs started later.
        const int fd = DescriptorOf(row.path);
        ASSERT_GE(fd, 0);
        const int flags = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

        trace.Note("open rfc2217://127.0.0.1:40123 at 9600 bit/s");
        const std::uint8_t ack[] = {0x06};
        trace.Received(ack, sizeof ack, WaitUnlimited);
        const std::string text = FileText(row.path);
        EXPECT_EQ(WithoutStamps(text), "open rfc2217://127.0.0.1:40123 at 9600 bit/s\n"
                                       "recv 1 bytes: 06 (ACK)\n")
            << text;
        EXPECT_EQ(trace.writeError(), "");
    }
    ::umask(savedUmask);
}

// No display, no test asking the machine's own logind for anything.
ChildEnv Script() {
    return MakeChildEnv();
}

// A trace that is no regular file is a usage error, said before the port is touched: not even
// the port's own device, where trace lines would go to the printer, and never a wait for a FIFO's
// reader.
TEST(TraceFileTest, TheCommandLineRefusesATraceThatIsNoRegularFile) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    struct Row {
        const char* what;
        std::string trace;
        const char* kind;
    };
    const Row rows[] = {
        {"the port's own device", pty.slave(), "(um dispositivo)"},
        {"a FIFO with no reader", fifo, "(um FIFO)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ChildResult r =
            RunChild(kTool, {"probe", "--port", pty.slave(), "--wait", "0", "--trace", row.trace},
                     Script(), 30s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--trace " + row.trace + ": não é um arquivo comum " + row.kind),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(pty.receive(1, 100ms).empty()) << "the port was used";
}

// A trace file that stops taking lines (the file size limit here; a full disk is the same) does
// not stop the run, and is said at its end: also where the limit's signal would end a process
// (its default), not only where the caller ignores it.
TEST(TraceFileTest, TheCommandLineSaysWhenTheTraceCouldNotBeWritten) {
    SimOptions options;
    options.setPortVariables = false;
    SimFixture sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    ScratchDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string trace = dir.path + "/trace.txt";
    struct Row {
        const char* what;
        const char* shell; // runs the tool as "$0" "$@"
    };
    const Row rows[] = {
        {"the signal ignored by the caller", "ulimit -f 0 && trap '' XFSZ && exec \"$0\" \"$@\""},
        {"the signal at its default", "ulimit -f 0 && trap - XFSZ && exec \"$0\" \"$@\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The limit covers regular files only: the tool's stdout and stderr, pipes, are
        // unaffected.
        const ChildResult r = RunChild(
            "/bin/sh", {"-c", row.shell, kTool, "probe", "--port", sim.address(), "--trace", trace},
            Script(), 60s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err; // not killed: the printer's outcome
        EXPECT_NE(
            r.err.find("--trace " + trace + ": File too large: o arquivo de trace está incompleto"),
            std::string::npos)
            << r.err;
    }
}

} // namespace

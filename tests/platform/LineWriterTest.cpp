// stdout's and stderr's writer threads: the caller never waits for a reader, lines keep their
// order, only a redraw gives way to a newer one, and a failure is kept. The stop refusal hands its
// line to the writer and leaves errno as it found it, and holds off the terminal's pauses.
#include "platform/LineWriter.h"
#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::LineWriter;

// Puts a pipe in place of `fd` for one test; the original comes back at the end.
class PipeInPlace {
public:
    explicit PipeInPlace(int fd) : m_fd(fd), m_saved(::dup(fd)) {
        int ends[2];
        if (::pipe(ends) == 0) {
            m_read = ends[0];
            ::dup2(ends[1], fd);
            ::close(ends[1]);
        }
    }
    ~PipeInPlace() {
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        if (m_read >= 0)
            ::close(m_read);
    }
    // Everything that arrives within `quiet` of the last byte.
    std::string Drain(std::chrono::milliseconds quiet = 300ms) {
        std::string text;
        char buf[65536];
        for (int rounds = 0; rounds < 10000; ++rounds) {
            pollfd p{m_read, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0)
                break;
            const ssize_t n = ::read(m_read, buf, sizeof buf);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }
    void CloseReader() {
        ::close(m_read);
        m_read = -1;
    }

private:
    int m_fd;
    int m_saved;
    int m_read = -1;
};

TEST(LineWriterTest, NobodyReadingNeverHoldsTheWriterUpAndOnlyARedrawGivesWay) {
    ::signal(SIGPIPE, SIG_IGN);
    PipeInPlace out(STDOUT_FILENO);
    LineWriter& writer = platform::StdoutLines();
    // Far more than a pipe holds: every call returns while nobody reads.
    const std::string line(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        writer.Write(line + "\n");
    writer.Redraw("\rbar 1");
    writer.Redraw("\rbar 2");
    writer.Write("\nresult\n");
    writer.Redraw("\rbar 3");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_FALSE(writer.Flush(100ms)) << "the pipe cannot have taken it all";

    const std::string text = out.Drain();
    EXPECT_TRUE(writer.Flush(5s));
    EXPECT_EQ(text.size(), 1000 * 1001 + std::string("\rbar 2\nresult\n\rbar 3").size());
    EXPECT_EQ(text.substr(1000 * 1001), "\rbar 2\nresult\n\rbar 3");
    EXPECT_EQ(writer.Error(), 0);

    // A reader that went away: the write fails, the failure is kept, nothing blocks or dies.
    out.CloseReader();
    writer.Write("lost\n");
    EXPECT_TRUE(writer.Flush(5s));
    EXPECT_EQ(writer.Error(), EPIPE);
}

TEST(LineWriterTest, ARefusedStopIsSaidByTheWriterAndKeepsErrno) {
    ::signal(SIGPIPE, SIG_IGN);
    PipeInPlace err(STDERR_FILENO);
    const platform::StopRefusal refusal;
    errno = ERANGE;
    ::raise(SIGTERM);
    EXPECT_EQ(errno, ERANGE);
    const std::string text = err.Drain();
    EXPECT_NE(text.find("a transferência não pode ser interrompida"), std::string::npos) << text;
    // With nobody left to read stderr the line is lost, and the code the stop interrupted still
    // finds its errno as it left it.
    err.CloseReader();
    errno = ERANGE;
    ::raise(SIGINT);
    EXPECT_EQ(errno, ERANGE);
}

// While a refusal lives the terminal cannot pause the process (Ctrl-Z, a background read or write
// with `stty tostop`): whichever face took it. Afterwards the pauses are as they were.
TEST(LineWriterTest, ARefusalHoldsOffTheTerminalsPausesAndPutsThemBack) {
    auto handler = [](int signal) {
        struct sigaction now {};
        ::sigaction(signal, nullptr, &now);
        return now.sa_handler;
    };
    for (const int pause : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(strsignal(pause));
        ASSERT_EQ(handler(pause), SIG_DFL);
        {
            const platform::StopRefusal refusal;
            EXPECT_EQ(handler(pause), SIG_IGN);
        }
        EXPECT_EQ(handler(pause), SIG_DFL);
    }
}

} // namespace

// Helpers for running this backend against real peers: a pseudo-terminal, a child process whose
// output can be waited on, free TCP ports, bounded waits.
#pragma once

#include "ports/SerialPort.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace rfc2217test {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

template <typename Pred> bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (!pred()) {
        if (SteadyClock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A port number nobody listens on right now (bound and released again).
inline int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

inline std::string Loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

// Retries a probe connect until the server accepts.
inline bool WaitForListener(int port, std::chrono::milliseconds limit) {
    return WaitUntil(
        [&] {
            auto r = ports::OpenRfc2217Port(Loopback(port), true);
            return !r.error;
        },
        limit);
}

// Both ends of a pseudo-terminal; the test plays the device on the master side.
class Pty {
public:
    Pty() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        m_slavePath = ::ptsname(m_master);
        // Held open so the master never sees a hang-up between the server's opens.
        m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        if (m_slave >= 0)
            ::close(m_slave);
        if (m_master >= 0)
            ::close(m_master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return m_master >= 0 && m_slave >= 0; }
    int master() const { return m_master; }
    const std::string& slavePath() const { return m_slavePath; }

    speed_t speed() const {
        termios t{};
        return ::tcgetattr(m_slave, &t) == 0 ? ::cfgetospeed(&t) : B0;
    }

    bool write(const Bytes& b) const {
        return ::write(m_master, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    }

    // Reads from the device side until `n` bytes came or `limit` passed.
    Bytes read(std::size_t n, std::chrono::milliseconds limit) const {
        Bytes got;
        const auto deadline = SteadyClock::now() + limit;
        while (got.size() < n && SteadyClock::now() < deadline) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::uint8_t buf[512];
            const ssize_t r = ::read(m_master, buf, sizeof buf);
            if (r > 0)
                got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// A child process, killed and reaped when this goes away. Its stdout and stderr are gathered so
// the test can wait for a line the peer logs.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& argv) {
        // Built before the fork: the child only execs.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        m_out = fds[0];
        ::fcntl(m_out, F_SETFL, O_NONBLOCK);
    }
    ~PeerProcess() {
        stop();
        if (m_out >= 0)
            ::close(m_out);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    bool started() const { return m_pid > 0; }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    // True once `needle` has appeared in the output (since the start).
    bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
        return WaitUntil(
            [&] {
                drain();
                return m_text.find(needle) != std::string::npos;
            },
            limit);
    }
    const std::string& output() {
        drain();
        return m_text;
    }

private:
    void drain() {
        char buf[1024];
        ssize_t n;
        while (m_out >= 0 && (n = ::read(m_out, buf, sizeof buf)) > 0)
            m_text.append(buf, static_cast<std::size_t>(n));
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_text;
};

// Reads from the port until `n` bytes came or `limit` passed (short reads, so Closed or a
// stuck port ends it too).
inline Bytes ReadAtLeast(ports::SerialPort& port, std::size_t n, std::chrono::milliseconds limit) {
    Bytes got;
    const auto deadline = SteadyClock::now() + limit;
    std::uint8_t buf[512];
    while (got.size() < n && SteadyClock::now() < deadline) {
        std::size_t k = 0;
        const auto st = port.read(buf, sizeof buf, k, 100);
        if (st == ports::ReadStatus::Data)
            got.insert(got.end(), buf, buf + k);
        else if (st != ports::ReadStatus::Timeout)
            break;
    }
    return got;
}

inline Bytes AllByteValues() {
    Bytes b;
    for (int i = 0; i < 256; ++i)
        b.push_back(static_cast<std::uint8_t>(i));
    b.insert(b.end(), {0xFF, 0xFF, 0xFF, '\r', '\n', 0, '\r', 0xFF}); // runs of IAC, CR NUL
    return b;
}

} // namespace rfc2217test

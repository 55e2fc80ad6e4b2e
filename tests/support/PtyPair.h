// A pseudo-terminal for tests: the test keeps the master side and plays the device; the code
// under test opens the slave path as if it were a serial port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

class PtyPair {
public:
    PtyPair() {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        char name[128] = {};
        if (::ptsname_r(m_master, name, sizeof name) == 0)
            m_slave = name;
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_slave.empty(); }
    int master() const { return m_master; }
    const std::string& slave() const { return m_slave; }

    // The device going away.
    void closeMaster() {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // Writes everything (the pty buffer is small), waiting for room up to a bound.
    bool send(const void* data, std::size_t len) {
        auto p = static_cast<const std::uint8_t*>(data);
        while (len > 0) {
            const ssize_t n = ::write(m_master, p, len);
            if (n > 0) {
                p += n;
                len -= static_cast<std::size_t>(n);
                continue;
            }
            pollfd fd{m_master, POLLOUT, 0};
            if (::poll(&fd, 1, 5000) <= 0)
                return false;
        }
        return true;
    }
    bool send(const std::string& text) { return send(text.data(), text.size()); }

    // Reads until `want` bytes came or `limit` passed.
    std::vector<std::uint8_t> receive(std::size_t want,
                                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::vector<std::uint8_t> bytes;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (bytes.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{m_master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), buf, buf + n);
        }
        return bytes;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

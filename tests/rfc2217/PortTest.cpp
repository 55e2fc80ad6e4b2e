// The network port's own behaviour at the socket level: opening, bounded connects, telnet
// control traffic on a quiet line, end of connection and cancel. The far end is a bare socket
// of this test, so it can send exactly the bytes each case needs.
#include "Peers.h"

#include "platform/Rfc2217Codec.h"
#include "platform/SerialPort.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

using namespace rfc2217test;
using platform::ReadStatus;

namespace {

class Listener {
public:
    explicit Listener(int backlog = 4, int family = AF_INET) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
            closeAll();
            return;
        }
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    ~Listener() { closeAll(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return m_port; }

    // The connection the port made (it completes in the backlog, before this).
    bool accept() {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return false;
        m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer >= 0;
    }
    bool send(const Bytes& b) const {
        return ::send(m_peer, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // All that arrives within `window`.
    Bytes receive(std::chrono::milliseconds window) const {
        Bytes got;
        const auto deadline = SteadyClock::now() + window;
        while (SteadyClock::now() < deadline) {
            pollfd p{m_peer, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1)
                continue;
            std::uint8_t buf[512];
            const ssize_t n = ::recv(m_peer, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    void closePeer() {
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
    }

private:
    void closeAll() {
        closePeer();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int m_fd = -1;
    int m_peer = -1;
    int m_port = -1;
};

bool Contains(const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::unique_ptr<platform::SerialPort> OpenTo(Listener& l) {
    auto r = platform::OpenRfc2217Port(Loopback(l.port()), false);
    EXPECT_FALSE(r.error) << r.error.message;
    EXPECT_TRUE(l.accept());
    return std::move(r.port);
}

TEST(Rfc2217Open, FailsWithAReason) {
    const int closedPort = FreeTcpPort();
    const struct {
        std::string address;
        int errnum;
        const char* text;
    } cases[] = {
        {Loopback(closedPort), ECONNREFUSED, std::strerror(ECONNREFUSED)},
        {"127.0.0.1", 0, "host:port"},
        {"127.0.0.1:", 0, "host:port"},
        {":2217", 0, "host:port"},
        {"::1:2217", 0, "host:port"}, // a bare v6 address needs brackets
        {"[::1:2217", 0, "host:port"},
        {"127.0.0.1:no-such-service", 0, "lookup"},
    };
    for (const auto& c : cases) {
        for (bool probe : {true, false}) {
            const auto r = platform::OpenRfc2217Port(c.address, probe);
            EXPECT_FALSE(r.port) << c.address;
            EXPECT_EQ(r.error.errnum, c.errnum) << c.address;
            EXPECT_NE(r.error.message.find(c.text), std::string::npos) << r.error.message;
        }
    }
}

TEST(Rfc2217Open, AcceptsNamesAndBracketedV6) {
    Listener v4;
    ASSERT_GT(v4.port(), 0);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        const auto r = platform::OpenRfc2217Port(host + ":" + std::to_string(v4.port()), true);
        EXPECT_FALSE(r.error) << host << ": " << r.error.message;
        EXPECT_FALSE(r.port) << "a probe returns no port";
    }
    Listener v6(4, AF_INET6);
    if (v6.port() < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto r = platform::OpenRfc2217Port("[::1]:" + std::to_string(v6.port()), true);
    EXPECT_FALSE(r.error) << r.error.message;
}

TEST(Rfc2217Open, GivesUpOnAServerThatNeverAnswers) {
    // A listener whose queue is full drops further SYNs: the connect hangs like a dead host.
    Listener full(0);
    ASSERT_GT(full.port(), 0);
    const auto first = platform::OpenRfc2217Port(Loopback(full.port()), false);
    ASSERT_FALSE(first.error) << first.error.message;
    const auto t0 = SteadyClock::now();
    const auto r = platform::OpenRfc2217Port(Loopback(full.port()), true);
    const auto took = SteadyClock::now() - t0;
    if (!r.error)
        GTEST_SKIP() << "this kernel accepted past a full queue";
    EXPECT_EQ(r.error.errnum, ETIMEDOUT) << r.error.message;
    EXPECT_GT(took, 2s);
    EXPECT_LT(took, 8s);
}

TEST(Rfc2217Port, ConfigureKeepsDataAndDoesNotWaitForASilentServer) {
    Listener server;
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    ASSERT_TRUE(server.send({'h', 'i', 0xFF, 0xFF})); // the device talks before we are set up
    const auto t0 = SteadyClock::now();
    (void)port->configure(115200);
    EXPECT_LT(SteadyClock::now() - t0, 2s);

    const Bytes sent = server.receive(300ms);
    namespace tn = platform::rfc2217;
    EXPECT_TRUE(Contains(sent, {tn::kIac, tn::kWill, tn::kOptComPort}));
    EXPECT_TRUE(
        Contains(sent, {tn::kIac, tn::kSb, tn::kOptComPort, tn::kSetBaudRate, 0, 1, 0xC2, 0}));
    EXPECT_TRUE(
        Contains(sent, {tn::kIac, tn::kSb, tn::kOptComPort, tn::kSetControl, tn::kControlRtsOn}));
    EXPECT_EQ(ReadAtLeast(*port, 3, 2s), Bytes({'h', 'i', 0xFF}));
}

TEST(Rfc2217Port, ControlTrafficAloneIsNotDataAndIsAnswered) {
    Listener server;
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->modemStatus(), 0U) << "no report yet";
    namespace tn = platform::rfc2217;
    ASSERT_TRUE(server.send({tn::kIac, tn::kWill, tn::kOptSga, tn::kIac, tn::kSb, tn::kOptComPort,
                             107, 0x11, tn::kIac, tn::kSe}));

    std::uint8_t buf[8];
    std::size_t got = 99;
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(port->read(buf, sizeof buf, got, 300), ReadStatus::Timeout);
    EXPECT_GE(SteadyClock::now() - t0, 250ms);
    EXPECT_EQ(got, 0U);
    EXPECT_EQ(port->modemStatus(), platform::ModemCts);
    EXPECT_TRUE(Contains(server.receive(200ms), {tn::kIac, tn::kDo, tn::kOptSga}));

    // Data split inside an escape, then the end of the connection.
    ASSERT_TRUE(server.send({'a', 0xFF}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(server.send({0xFF, 'b'}));
    EXPECT_EQ(ReadAtLeast(*port, 3, 2s), Bytes({'a', 0xFF, 'b'}));
    server.closePeer();
    EXPECT_EQ(port->read(buf, sizeof buf, got, 2000), ReadStatus::Closed);
    EXPECT_EQ(port->read(buf, sizeof buf, got, 2000), ReadStatus::Closed);
    EXPECT_FALSE(port->write(buf, 1) && port->write(buf, 1) && port->write(buf, 1))
        << "writes to a closed connection fail (the first may still be taken)";
}

TEST(Rfc2217Port, CancelWakesABlockedReadForGood) {
    Listener server;
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    auto reader = std::async(std::launch::async, [&] {
        std::uint8_t buf[8];
        std::size_t got = 0;
        return port->read(buf, sizeof buf, got, -1);
    });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);
    port->cancelRead();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), ReadStatus::Cancelled);

    ASSERT_TRUE(server.send({'x'}));
    std::uint8_t buf[8];
    std::size_t got = 0;
    EXPECT_EQ(port->read(buf, sizeof buf, got, 1000), ReadStatus::Cancelled);
}

} // namespace

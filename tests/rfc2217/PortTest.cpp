// The network port's own behaviour at the socket level: opening, bounded lookups and connects,
// telnet control traffic on a quiet line, end of connection and cancel, and servers that
// misbehave. The far end is a bare socket of this test, so it can send exactly the bytes each
// case needs, or a HostileServer.
#include "HostileServer.h"
#include "Peers.h"

#include "ports/Rfc2217Codec.h"
#include "ports/SerialPort.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>

using namespace rfc2217test;
using ports::ReadStatus;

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

std::unique_ptr<ports::SerialPort> OpenTo(Listener& l) {
    auto r = ports::OpenRfc2217Port(Loopback(l.port()), false);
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
        {"127.0.0.1", 0, "host:porta"},
        {"127.0.0.1:", 0, "host:porta"},
        {":2217", 0, "host:porta"},
        {"::1:2217", 0, "host:porta"}, // a bare v6 address needs brackets
        {"[::1:2217", 0, "host:porta"},
        {"127.0.0.1:no-such-service", 0, "busca do endereço"},
    };
    for (const auto& c : cases) {
        for (bool probe : {true, false}) {
            const auto r = ports::OpenRfc2217Port(c.address, probe);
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
        const auto r = ports::OpenRfc2217Port(host + ":" + std::to_string(v4.port()), true);
        EXPECT_FALSE(r.error) << host << ": " << r.error.message;
        EXPECT_FALSE(r.port) << "a probe returns no port";
    }
    Listener v6(4, AF_INET6);
    if (v6.port() < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    const auto r = ports::OpenRfc2217Port("[::1]:" + std::to_string(v6.port()), true);
    EXPECT_FALSE(r.error) << r.error.message;
}

TEST(Rfc2217Open, GivesUpOnAServerThatNeverAnswers) {
    // A listener whose queue is full drops further SYNs: the connect hangs like a dead host.
    Listener full(0);
    ASSERT_GT(full.port(), 0);
    const auto first = ports::OpenRfc2217Port(Loopback(full.port()), false);
    ASSERT_FALSE(first.error) << first.error.message;
    const auto t0 = SteadyClock::now();
    const auto r = ports::OpenRfc2217Port(Loopback(full.port()), true);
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
    namespace tn = ports::rfc2217;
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
    namespace tn = ports::rfc2217;
    ASSERT_TRUE(server.send({tn::kIac, tn::kWill, tn::kOptSga, tn::kIac, tn::kSb, tn::kOptComPort,
                             107, 0x11, tn::kIac, tn::kSe}));

    std::uint8_t buf[8];
    std::size_t got = 99;
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(port->read(buf, sizeof buf, got, 300), ReadStatus::Timeout);
    EXPECT_GE(SteadyClock::now() - t0, 250ms);
    EXPECT_EQ(got, 0U);
    EXPECT_EQ(port->modemStatus(), ports::ModemCts);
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

TEST(Rfc2217Open, RejectsPortsThatAreNotANumberFrom1To65535) {
    // A lenient reading of any of these would reach this listener, and the open would succeed.
    Listener server;
    ASSERT_GT(server.port(), 0);
    const std::string p = std::to_string(server.port());
    const std::string ports[] = {
        std::to_string(server.port() + 65536), // taken modulo 65536, it is the listener's port
        "+" + p,
        " " + p,
        p + " ",
        p + "x",
        p + "/foo",
        "0",
        "-1",
        "65536",
        "0x10",
    };
    for (const std::string& port : ports) {
        for (bool probe : {true, false}) {
            const auto r = ports::OpenRfc2217Port("127.0.0.1:" + port, probe);
            EXPECT_FALSE(r.port) << '"' << port << '"';
            EXPECT_EQ(r.error.errnum, 0) << '"' << port << "\": " << r.error.message;
            EXPECT_NE(r.error.message.find("de 1 a 65535"), std::string::npos)
                << '"' << port << "\": " << r.error.message;
        }
    }
}

// A name server that answers only when the test releases it, or after `delay`.
struct SlowNames {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int finished = 0; // lookups that have returned, abandoned or not
    static inline std::chrono::milliseconds delay{0};

    static int Lookup(const char*, const char* service, const addrinfo* hints, addrinfo** result) {
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, delay, [] { return released; });
        }
        const int rc = ::getaddrinfo("127.0.0.1", service, hints, result);
        std::lock_guard lock(mutex); // notified under the lock: the waiter may be the last user
        ++finished;
        changed.notify_all();
        return rc;
    }

    explicit SlowNames(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex);
        released = false;
        finished = 0;
        delay = d;
        ports::SetRfc2217AddressLookup(&Lookup);
    }
    // Lets every lookup still waiting go, and waits (bounded) until `n` have returned.
    bool releaseAndWaitFor(int n) {
        std::unique_lock lock(mutex);
        released = true;
        changed.notify_all();
        return changed.wait_for(lock, 5s, [&] { return finished >= n; });
    }
    ~SlowNames() {
        releaseAndWaitFor(0);
        ports::SetRfc2217AddressLookup(nullptr);
    }
};

TEST(Rfc2217Open, ANameServerThatNeverAnswersCostsNoMoreThanTheConnectLimit) {
    for (bool probe : {true, false}) {
        SlowNames names(60s);
        const auto t0 = SteadyClock::now();
        const auto r = ports::OpenRfc2217Port("printer.invalid:2217", probe);
        const auto took = SteadyClock::now() - t0;
        EXPECT_FALSE(r.port);
        EXPECT_EQ(r.error.errnum, ETIMEDOUT) << r.error.message;
        EXPECT_NE(r.error.message.find("busca do endereço"), std::string::npos) << r.error.message;
        EXPECT_GT(took, 2s);
        EXPECT_LT(took, 5s);
        // The abandoned lookup still ends by itself (and frees its answer: LSan would say).
        EXPECT_TRUE(names.releaseAndWaitFor(1));
    }
}

TEST(Rfc2217Open, ASlowLookupLeavesTheConnectOnlyWhatIsLeft) {
    HostileServer hanging(HostileServer::Mode::FullBacklog);
    if (!hanging.ok())
        GTEST_SKIP() << hanging.error();
    Listener listening;
    ASSERT_GT(listening.port(), 0);
    const struct {
        int port;
        std::chrono::milliseconds lookup;
        bool connects;
    } cases[] = {
        {listening.port(), 1000ms, true}, // a slow answer is still used
        {hanging.port(), 2000ms, false},  // 2 s of lookup + a connect that hangs: 3 s, not 5
    };
    for (const auto& c : cases) {
        SlowNames names(c.lookup);
        const auto t0 = SteadyClock::now();
        const auto r = ports::OpenRfc2217Port("printer.test:" + std::to_string(c.port), true);
        const auto took = SteadyClock::now() - t0;
        EXPECT_EQ(!r.error, c.connects) << r.error.message;
        EXPECT_GE(took, c.lookup);
        EXPECT_LT(took, 4s) << "lookup of " << c.lookup.count() << " ms";
        if (!c.connects) {
            EXPECT_EQ(r.error.errnum, ETIMEDOUT) << r.error.message;
        }
    }
}

std::unique_ptr<ports::SerialPort> OpenTo(const HostileServer& server) {
    auto r = ports::OpenRfc2217Port(Loopback(server.port()), false);
    EXPECT_FALSE(r.error) << r.error.message;
    return std::move(r.port);
}

// Gives this process's socket to the server on `port` (the port's own, opened here) the
// smallest send buffer. The line dies of a server that never reads once the replies fill both
// ends' buffers; the kernel grows a send buffer on its own to megabytes, which a client slowed
// by a thread checker may not fill within its limit. How many sockets were changed.
int ShrinkSendBufferTo(std::uint16_t port) {
    int changed = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port)
            continue;
        const int smallest = 1; // the kernel's floor
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) == 0)
            ++changed;
    }
    return changed;
}

TEST(Rfc2217Port, AServerThatAsksAndNeverReadsKillsTheLineNotTheReader) {
    HostileServer server(HostileServer::Mode::FloodRequests);
    ASSERT_TRUE(server.ok()) << server.error();
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    std::uint8_t buf[64];
    std::size_t got = 0;
    ReadStatus status = ReadStatus::Timeout;
    const auto t0 = SteadyClock::now();
    while (status == ReadStatus::Timeout && SteadyClock::now() - t0 < 10s)
        status = port->read(buf, sizeof buf, got, 200);
    EXPECT_LT(SteadyClock::now() - t0, 5s);
    EXPECT_EQ(status, ReadStatus::Closed);
    EXPECT_EQ(port->read(buf, sizeof buf, got, 1000), ReadStatus::Closed);
    EXPECT_FALSE(port->write(buf, 1)) << "a dead line takes no frame";
    EXPECT_FALSE(port->setRts(true));
}

TEST(Rfc2217Port, ConfigureEndsWithinItsLimitWhateverTheServerDoes) {
    using Mode = HostileServer::Mode;
    const struct {
        Mode mode;
        const char* what;
        bool dead;
    } cases[] = {
        {Mode::FloodRequests, "asks without end, reads nothing", true},
        {Mode::Silent, "says nothing, reads nothing", false},
        {Mode::FloodIacData, "floods IAC IAC", false},
        {Mode::FloodPlainData, "floods plain data", false},
    };
    for (const auto& c : cases) {
        HostileServer server(c.mode);
        ASSERT_TRUE(server.ok()) << server.error();
        auto port = OpenTo(server);
        ASSERT_TRUE(port);
        if (c.dead)
            ASSERT_EQ(ShrinkSendBufferTo(server.port()), 1) << c.what;
        const auto t0 = SteadyClock::now();
        const ports::PortError e = port->configure(115200);
        EXPECT_LT(SteadyClock::now() - t0, 2s) << c.what;
        EXPECT_EQ(e.dead, c.dead) << c.what << ": " << e.message;
        if (c.dead) {
            EXPECT_FALSE(e.message.empty()) << c.what;
        }
    }

    Listener gone; // accepts and hangs up at once
    auto port = OpenTo(gone);
    ASSERT_TRUE(port);
    gone.closePeer();
    const ports::PortError e = port->configure(115200);
    EXPECT_TRUE(e.dead) << "a server that hung up";
    EXPECT_FALSE(e.message.empty());
}

TEST(Rfc2217Port, CancelWakesABlockedWrite) {
    HostileServer server(HostileServer::Mode::Silent);
    ASSERT_TRUE(server.ok()) << server.error();
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    std::atomic<int> written{0};
    auto writer = std::async(std::launch::async, [&] {
        const Bytes block(256 * 1024, 'w');
        while (port->write(block.data(), block.size()))
            ++written;
        return SteadyClock::now();
    });
    // The server reads nothing, so the socket buffers fill and a write stays blocked.
    int seen = -1;
    for (auto t0 = SteadyClock::now(); written.load() != seen && SteadyClock::now() - t0 < 10s;) {
        seen = written.load();
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(writer.wait_for(0s), std::future_status::timeout) << "the write did not block";
    const auto cancelledAt = SteadyClock::now();
    port->cancelRead();
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_LT(writer.get() - cancelledAt, 2s);
}

// The bytes still in the kernel between a server on loopback `port` and its client in this
// process: the server's send queues and the client's receive queues.
std::uint64_t QueuedBetween(std::uint16_t port) {
    std::uint64_t queued = 0;
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
            local.sin_family != AF_INET)
            continue;
        int bytes = 0;
        if (ntohs(local.sin_port) == port && ::ioctl(fd, SIOCOUTQ, &bytes) == 0)
            queued += static_cast<std::uint64_t>(bytes);
        else if (ntohs(peer.sin_port) == port && ::ioctl(fd, SIOCINQ, &bytes) == 0)
            queued += static_cast<std::uint64_t>(bytes);
    }
    return queued;
}

TEST(Rfc2217Port, DataNobodyReadsIsCappedAndTheOldestKept) {
    // The server sends 0, 1, ... 254, 0, 1, ... without end; a break in that count is where
    // the port dropped what it could not hold.
    HostileServer server(HostileServer::Mode::FloodPlainData);
    ASSERT_TRUE(server.ok()) << server.error();
    auto port = OpenTo(server);
    ASSERT_TRUE(port);
    // Each configure takes in the flood for most of a second and reads none of it: what the
    // server sent less what the kernel still holds is what the port took in. Once that is far
    // past what it may keep, some was dropped, however slowly a loaded machine ran the server.
    constexpr std::uint64_t kFarPastTheCap = 1024 * 1024;
    const auto takenIn = [&] {
        const std::uint64_t queued = QueuedBetween(server.port()); // first: all of it was sent
        return server.bytesSent() - queued;
    };
    for (int i = 0; i < 10 && takenIn() < kFarPastTheCap; ++i)
        (void)port->configure(115200);
    ASSERT_GE(takenIn(), kFarPastTheCap) << "the port never took in the flood";
    const Bytes got = ReadAtLeast(*port, 1024 * 1024, 10s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), 0) << "the first bytes received are kept";
    std::size_t kept = 1;
    while (kept < got.size() && got[kept] == (got[kept - 1] + 1) % 255)
        ++kept;
    EXPECT_LT(kept, got.size()) << "nothing was dropped from " << got.size() << " bytes";
    EXPECT_LE(kept, 128U * 1024) << "bytes held before the first drop";
}

} // namespace

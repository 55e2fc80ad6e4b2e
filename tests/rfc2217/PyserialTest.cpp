// The network port against pyserial's RFC 2217 server example, serving pyserial's loop://
// device: what is written comes back, and CTS follows RTS, so the modem line reports can be
// driven from this side. The server logs (-v) each command it carries out.
#include "Peers.h"

#include "ports/SerialPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace rfc2217test;
using ports::ReadStatus;

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kServer = "/usr/share/doc/python3-serial/examples/rfc2217_server.py";

// The receiver thread of the real program, reduced: reads until cancelled or closed.
class Receiver {
public:
    explicit Receiver(ports::SerialPort& port) : m_port(port), m_thread([this] { run(); }) {}
    ~Receiver() {
        m_port.cancelRead();
        m_thread.join();
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    Bytes received() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }
    bool ended() const { return m_ended.load(); }

private:
    void run() {
        std::uint8_t buf[256];
        for (;;) {
            std::size_t got = 0;
            if (m_port.read(buf, sizeof buf, got, -1) != ReadStatus::Data) {
                m_ended.store(true);
                return;
            }
            std::lock_guard lock(m_mutex);
            m_bytes.insert(m_bytes.end(), buf, buf + got);
        }
    }

    ports::SerialPort& m_port;
    std::mutex m_mutex;
    Bytes m_bytes;
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

class Pyserial : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kPython, X_OK) != 0 || ::access(kServer, R_OK) != 0)
            GTEST_SKIP() << "pyserial (python3-serial) not installed";
        m_tcp = FreeTcpPort();
        ASSERT_GT(m_tcp, 0);
        m_server = std::make_unique<PeerProcess>(std::vector<std::string>{
            kPython, kServer, "-v", "-p", std::to_string(m_tcp), "loop://"});
        ASSERT_TRUE(m_server->started());
        // It serves one connection at a time, so no probe: wait for its listening line.
        ASSERT_TRUE(m_server->waitForOutput("TCP/IP port: " + std::to_string(m_tcp), 10s))
            << m_server->output();
        auto r = ports::OpenRfc2217Port(Loopback(m_tcp), false);
        ASSERT_FALSE(r.error) << r.error.message;
        m_port = std::move(r.port);
    }

    int m_tcp = -1;
    std::unique_ptr<PeerProcess> m_server;
    std::unique_ptr<ports::SerialPort> m_port;
};

TEST_F(Pyserial, SettingsReachTheServerAndDataComesBack) {
    const auto err = m_port->configure(57600);
    EXPECT_FALSE(err) << err.message;
    EXPECT_TRUE(m_server->waitForOutput("set baud rate: 57600", 5s)) << m_server->output();
    EXPECT_TRUE(m_server->waitForOutput("changed flow control to None", 5s));
    EXPECT_TRUE(m_server->waitForOutput("changed DTR to active", 5s));

    Receiver receiver(*m_port);
    const Bytes bytes = AllByteValues();
    ASSERT_TRUE(m_port->write(bytes.data(), bytes.size()));
    EXPECT_TRUE(WaitUntil([&] { return receiver.received().size() >= bytes.size(); }, 5s));
    EXPECT_EQ(receiver.received(), bytes);

    EXPECT_TRUE(m_port->purge());
    EXPECT_TRUE(m_server->waitForOutput("purge both", 5s)) << m_server->output();
}

TEST_F(Pyserial, CtsReportsFollowRtsWhileTheReceiverRuns) {
    (void)m_port->configure(9600);
    Receiver receiver(*m_port);
    // configure raised RTS, and loop:// shows RTS as CTS; the server reports it on its own.
    EXPECT_TRUE(WaitUntil([&] { return m_port->modemStatus() == ports::ModemCts; }, 5s));

    // Commands from this thread while the receiver is blocked in read().
    ASSERT_TRUE(m_port->setRts(false));
    EXPECT_TRUE(m_server->waitForOutput("changed RTS to inactive", 5s)) << m_server->output();
    EXPECT_TRUE(WaitUntil([&] { return m_port->modemStatus() == 0; }, 5s)); // polled each second

    ASSERT_TRUE(m_port->setRts(true));
    EXPECT_TRUE(m_server->waitForOutput("changed RTS to active", 5s));
    EXPECT_TRUE(WaitUntil([&] { return m_port->modemStatus() == ports::ModemCts; }, 5s));
    EXPECT_FALSE(receiver.ended());
}

} // namespace

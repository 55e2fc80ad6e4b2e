// The network port against ser2net serving a pseudo-terminal that the test plays the device on.
#include "Peers.h"

#include "ports/SerialPort.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

using namespace rfc2217test;
using ports::ReadStatus;

namespace {

constexpr const char* kSer2net = "/usr/sbin/ser2net";

class Ser2net : public ::testing::Test {
protected:
    // Builds the chain from the bottom up: the pseudo-terminal, a free TCP port, a config file
    // naming both, then the server. A failed ASSERT returns from SetUp at once, so TearDown has to
    // cope with members that were never filled in.
    void SetUp() override {
        if (::access(kSer2net, X_OK) != 0)
            GTEST_SKIP() << "ser2net not installed";
        ASSERT_TRUE(m_pty.ok());
        m_port = FreeTcpPort();
        ASSERT_GT(m_port, 0);
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/rfc2217-ser2net-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        m_config = m_dir + "/ser2net.yaml";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the server opens the file.
        std::ofstream(m_config) << "connection: &con0\n"
                                << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << m_port << "\n"
                                << "  connector: serialdev," << m_pty.slavePath()
                                << ",9600n81,local\n";
        m_server = std::make_unique<PeerProcess>(
            std::vector<std::string>{kSer2net, "-n", "-d", "-c", m_config});
        ASSERT_TRUE(m_server->started());
        ASSERT_TRUE(WaitForListener(m_port, 5s)) << m_server->output();
    }
    void TearDown() override {
        // The order matters: the server goes before its config, and the file before the directory,
        // since rmdir removes only an empty one. An empty string means SetUp stopped before that
        // step.
        m_server.reset();
        if (!m_config.empty())
            std::remove(m_config.c_str());
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }

    // ASSERT macros need a void function, so a failure here is only recorded and callers must
    // check the pointer themselves.
    std::unique_ptr<ports::SerialPort> open() {
        auto r = ports::OpenSerialPort("rfc2217://" + Loopback(m_port), false);
        EXPECT_FALSE(r.error) << r.error.message;
        return std::move(r.port);
    }

    Pty m_pty;
    int m_port = -1;
    std::string m_dir, m_config;
    std::unique_ptr<PeerProcess> m_server;
};

TEST_F(Ser2net, ConfigureSetsTheDeviceSpeed) {
    const struct {
        std::uint32_t baud;
        // A termios code, which need not equal the number in `baud`, hence the two fields.
        speed_t speed;
    } cases[] = {{115200, B115200}, {19200, B19200}};
    for (const auto& c : cases) {
        auto port = open();
        ASSERT_TRUE(port);
        const auto t0 = SteadyClock::now();
        const auto err = port->configure(c.baud);
        EXPECT_FALSE(err) << err.message;
        EXPECT_LT(SteadyClock::now() - t0, 2s) << "configure waited too long for the server";
        // Polled, because ser2net applies the speed in its own process.
        EXPECT_TRUE(WaitUntil([&] { return m_pty.speed() == c.speed; }, 3s)) << c.baud;
        // Let ser2net see this connection end before the next one.
        port.reset();
        std::this_thread::sleep_for(200ms);
    }
}

TEST_F(Ser2net, DataCrossesBothWaysWithEveryByteValue) {
    auto port = open();
    ASSERT_TRUE(port);
    (void)port->configure(115200);
    const Bytes bytes = AllByteValues();

    ASSERT_TRUE(port->write(bytes.data(), bytes.size()));
    EXPECT_EQ(m_pty.read(bytes.size(), 5s), bytes);

    ASSERT_TRUE(m_pty.write(bytes));
    EXPECT_EQ(ReadAtLeast(*port, bytes.size(), 5s), bytes);

    // The commands that have no visible effect on a pty still go through and keep the line up.
    EXPECT_TRUE(port->purge());
    EXPECT_TRUE(port->setRts(false));
    EXPECT_TRUE(port->setRts(true));
    // ser2net handles the stream in order: once this byte is out, the purge is done with and
    // cannot swallow what the device sends next.
    const Bytes mark = {'m'};
    ASSERT_TRUE(port->write(mark.data(), mark.size()));
    EXPECT_EQ(m_pty.read(1, 5s), mark);
    ASSERT_TRUE(m_pty.write({'o', 'k'}));
    EXPECT_EQ(ReadAtLeast(*port, 2, 5s), Bytes({'o', 'k'}));
}

TEST_F(Ser2net, ServerGoneMeansClosedForGood) {
    auto port = open();
    ASSERT_TRUE(port);
    (void)port->configure(9600);
    m_server->stop();
    std::uint8_t buf[16];
    std::size_t got = 0;
    EXPECT_EQ(port->read(buf, sizeof buf, got, 5000), ReadStatus::Closed);
    // The clock starts after the first Closed. The next two reads, one allowed 5000 ms and one
    // given -1, must return within 1 s together, so a closed port may not wait again.
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(port->read(buf, sizeof buf, got, 5000), ReadStatus::Closed);
    EXPECT_EQ(port->read(buf, sizeof buf, got, -1), ReadStatus::Closed);
    EXPECT_LT(SteadyClock::now() - t0, 1s);
    EXPECT_EQ(got, 0U);
}

} // namespace

// The serial link over the network port: COM1 names an RFC 2217 address served by ser2net, and
// a frame goes out and a reply comes back through the receiver thread.
#include "Peers.h"

#include "link/SerialLink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

using namespace rfc2217test;

namespace {

// The link under test; one per process, as the program has one per face.
SerialLink& TheLink() {
    static SerialLink link;
    return link;
}

constexpr const char* kSer2net = "/usr/sbin/ser2net";

TEST(Rfc2217Link, FrameOutReplyBack) {
    if (::access(kSer2net, X_OK) != 0)
        GTEST_SKIP() << "ser2net not installed";
    Pty pty;
    ASSERT_TRUE(pty.ok());
    const int tcp = FreeTcpPort();
    char dir[] = "/tmp/rfc2217-link-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string config = std::string(dir) + "/ser2net.yaml";
    std::ofstream(config) << "connection: &con0\n"
                          << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << tcp << "\n"
                          << "  connector: serialdev," << pty.slavePath() << ",9600n81,local\n";
    PeerProcess server({kSer2net, "-n", "-d", "-c", config});
    ASSERT_TRUE(WaitForListener(tcp, 5s)) << server.output();

    ::setenv("ATUALIZA_COM1", ("rfc2217://" + Loopback(tcp)).c_str(), 1);
    for (int n = 2; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "", 1);

    struct Cleanup {
        std::string config, dir;
        ~Cleanup() {
            TheLink().ClosePort();
            std::remove(config.c_str());
            ::rmdir(dir.c_str());
        }
    } cleanup{config, dir};
    const LinkOpenResult open = TheLink().OpenPort("COM1", 115200, false);
    ASSERT_TRUE(open.opened) << open.error.message;
    EXPECT_TRUE(WaitUntil([&] { return pty.speed() == B115200; }, 3s));
    const Bytes frame = {0x1B, 0xFF, 'v', 0x00};
    EXPECT_TRUE(TheLink().SendFrame(frame.data(), frame.size()));
    EXPECT_EQ(pty.read(frame.size(), 5s), frame);

    const Bytes reply = {'P', 'X', 0xFF, '4', '1', '0'};
    ASSERT_TRUE(pty.write(reply));
    std::uint8_t buffer[kChunkMax] = {};
    const std::uint16_t n = TheLink().ReceiveReply(buffer, WaitNormal);
    EXPECT_EQ(Bytes(buffer, buffer + n), reply);
}

} // namespace

// The wake-up pair of the network serial port on Windows (platform/NetWin32.cpp), with another
// local program connecting to the pair's listener before the pair's own end: it must never take
// that end's place.
#include "platform/Net.h"
#include "ports/SerialPort.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

SOCKET g_stranger = INVALID_SOCKET;

// Connects to the pair's listener first, as another program on the machine could.
void Race(std::uint16_t port) {
    g_stranger = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (g_stranger == INVALID_SOCKET ||
        ::connect(g_stranger, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
        ADD_FAILURE() << "the stranger could not connect: " << ::WSAGetLastError();
}

// The stranger writes to what it reached, and goes away.
void StrangerWritesAndLeaves() {
    const char byte = 1;
    (void)::send(g_stranger, &byte, 1, 0);
    ::closesocket(g_stranger);
    g_stranger = INVALID_SOCKET;
}

class WakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
        platform::net::SetWakeRaceForTests(&Race);
    }
    void TearDown() override {
        platform::net::SetWakeRaceForTests(nullptr);
        if (g_stranger != INVALID_SOCKET)
            ::closesocket(g_stranger);
        g_stranger = INVALID_SOCKET;
        ::WSACleanup();
    }
};

bool Readable(platform::net::Socket s, int timeoutMs) {
    platform::net::Wait wait{s, true};
    return platform::net::Poll(&wait, 1, timeoutMs) > 0 && (wait.readable || wait.failed);
}

TEST_F(WakeTest, AStrangerNeitherWakesNorSilencesThePair) {
    platform::net::Wake wake;
    ASSERT_TRUE(wake.valid());
    ASSERT_NE(g_stranger, INVALID_SOCKET);
    StrangerWritesAndLeaves();
    EXPECT_FALSE(Readable(wake.socket(), 300)) << "the stranger's byte or close woke the wait";
    wake.signal();
    EXPECT_TRUE(Readable(wake.socket(), 5000)) << "our own signal did not wake the wait";
}

// The port's reads, with the stranger gone: a read still times out in its time (it never spins
// on a wake-up that stays readable), and a cancel still wakes it.
TEST_F(WakeTest, ANetworkPortKeepsItsWaitsWhenAStrangerRaces) {
    // A network serial server that takes everything and says nothing.
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
    // The listener closes once the port's connection is accepted: closed before, it would
    // reset the connection still in its queue, and the port would read a close.
    std::thread server([listener] {
        fd_set incoming;
        FD_ZERO(&incoming);
        FD_SET(listener, &incoming);
        timeval limit{10, 0};
        const SOCKET s = ::select(0, &incoming, nullptr, nullptr, &limit) == 1
                             ? ::accept(listener, nullptr, nullptr)
                             : INVALID_SOCKET;
        ::closesocket(listener);
        char buf[512];
        while (s != INVALID_SOCKET && ::recv(s, buf, sizeof buf, 0) > 0) {
        }
        ::closesocket(s);
    });
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    ports::OpenResult opened = ports::OpenRfc2217Port(address, false);
    if (!opened.port) {
        server.join(); // it gives up its wait for a connection within 10 s
        FAIL() << opened.error.message;
    }
    ASSERT_NE(g_stranger, INVALID_SOCKET);
    StrangerWritesAndLeaves();

    std::uint8_t buf[16];
    std::size_t got = 0;
    auto read = std::async(std::launch::async,
                           [&] { return opened.port->read(buf, sizeof buf, got, 300); });
    if (read.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a 300 ms read did not return in 10 s";
        std::_Exit(1); // the read spins on: nothing can stop it
    }
    EXPECT_EQ(read.get(), ports::ReadStatus::Timeout);
    auto cancelled =
        std::async(std::launch::async, [&] { return opened.port->read(buf, sizeof buf, got, -1); });
    opened.port->cancelRead();
    if (cancelled.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "a cancel did not wake the read in 10 s";
        std::_Exit(1);
    }
    EXPECT_EQ(cancelled.get(), ports::ReadStatus::Cancelled);
    opened.port.reset();
    server.join();
}

} // namespace

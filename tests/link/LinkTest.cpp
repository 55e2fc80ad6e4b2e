// The serial link (open, receiver, chunking, timed receive) over a pseudo-terminal that plays
// the printer.
#include "PtyPair.h"
#include "link/SerialLink.h"
#include "platform/Clock.h"
#include "ports/LineSpeeds.h"
#include "ports/PortNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The link under test; one per process, as the program has one per face.
SerialLink& TheLink() {
    static SerialLink link;
    return link;
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kUntouched = 0xAA; // what the reply buffer holds before a call
constexpr auto kPastGap = 400ms;          // comfortably longer than the chunk gap
constexpr std::size_t kBufferSize = 1500;

using Buffer = std::array<std::uint8_t, kBufferSize>;

Buffer FreshBuffer() {
    Buffer b;
    b.fill(kUntouched);
    return b;
}

std::string Text(const Buffer& b, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data()), n);
}

// Checks what ReceiveReply leaves after a reply of `n` bytes: zeros up to the cleared end,
// nothing touched past it (or past the chunk, when that is longer).
void ExpectClearedAfter(const Buffer& b, std::size_t n) {
    for (std::size_t i = n; i < kReplyClearBytes; ++i)
        ASSERT_EQ(b[i], 0) << "byte " << i;
    for (std::size_t i = std::max(n, kReplyClearBytes); i < b.size(); ++i)
        ASSERT_EQ(b[i], kUntouched) << "byte " << i;
}

void ExpectTimeoutFill(const Buffer& b) {
    for (std::size_t i = 0; i < kTimeoutFillBytes; ++i)
        ASSERT_EQ(b[i], kTimeoutFill) << "byte " << i;
    ExpectClearedAfter(b, kTimeoutFillBytes);
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pty.ok());
        // COM1 is our pty; no other name reaches a device of this machine.
        for (int n = ports::kFirstPortNumber; n <= ports::kLastPortNumber; ++n) {
            const std::string variable = "ATUALIZA_COM" + std::to_string(n);
            ::setenv(variable.c_str(), n == 1 ? m_pty.slave().c_str() : "", 1);
        }
    }
    void TearDown() override {
        JoinDevice();
        TheLink().ClosePort();
        platform::SetClockSource(nullptr);
    }

    void Open() {
        const LinkOpenResult open = TheLink().OpenPort("COM1", 9600, false);
        ASSERT_TRUE(open.opened) << open.error.message;
        ASSERT_TRUE(TheLink().IsOpen());
    }

    // The device talking on its own schedule while the test waits in ReceiveReply.
    template <typename Script> void Device(Script script) { m_device = std::thread(script); }
    void JoinDevice() {
        if (m_device.joinable())
            m_device.join();
    }
    ~LinkTest() override { JoinDevice(); }

    PtyPair m_pty;
    std::thread m_device;
};

TEST_F(LinkTest, PauseOverTheGapEndsAChunkAndAShortOneDoesNot) {
    Open();
    Device([this] {
        m_pty.send("AB");
        std::this_thread::sleep_for(20ms);
        m_pty.send("CD");
        std::this_thread::sleep_for(kPastGap);
        m_pty.send("EF");
    });
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 4);
    EXPECT_EQ(Text(b, 4), "ABCD");
    ExpectClearedAfter(b, 4);
    b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 2);
    EXPECT_EQ(Text(b, 2), "EF");
    ExpectClearedAfter(b, 2);
}

TEST_F(LinkTest, LongBurstSplitsAtChunkMax) {
    Open();
    std::string burst(kChunkMax + 300, '\0');
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<char>('A' + i % 23);
    Device([this, burst] {
        std::this_thread::sleep_for(50ms); // the test is waiting by then
        m_pty.send(burst);
    });
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), kChunkMax);
    EXPECT_EQ(Text(b, kChunkMax), burst.substr(0, kChunkMax));
    ExpectClearedAfter(b, kChunkMax); // nothing written past the chunk
    b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 300);
    EXPECT_EQ(Text(b, 300), burst.substr(kChunkMax));
}

TEST_F(LinkTest, ChunkDeliveredBeforeTheCallIsReturnedAtOnce) {
    Open();
    ASSERT_TRUE(m_pty.send("XYZ"));
    std::this_thread::sleep_for(kPastGap);
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 3);
    EXPECT_EQ(Text(b, 3), "XYZ");
    ExpectClearedAfter(b, 3);
}

TEST_F(LinkTest, OfTwoChunksBeforeACallOnlyTheLatestIsKept) {
    Open();
    ASSERT_TRUE(m_pty.send("ONE"));
    std::this_thread::sleep_for(kPastGap);
    ASSERT_TRUE(m_pty.send("TWO"));
    std::this_thread::sleep_for(kPastGap);
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 3);
    EXPECT_EQ(Text(b, 3), "TWO");
    b = FreshBuffer();
    EXPECT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 0);
    ExpectTimeoutFill(b);
}

TEST_F(LinkTest, PurgeLeavesADeliveredChunk) {
    Open();
    ASSERT_TRUE(m_pty.send("KEEP"));
    std::this_thread::sleep_for(kPastGap);
    EXPECT_TRUE(TheLink().PurgePort());
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 4);
    EXPECT_EQ(Text(b, 4), "KEEP");
}

// Real time, with the tick count moved so that it can be made to wrap past 2^32 shortly, and a
// record of each wait asked of it.
class WrappingClock final : public platform::ClockSource {
public:
    // From now, the tick count reaches 2^32 in `msBeforeWrap` milliseconds.
    void wrapIn(std::uint32_t msBeforeWrap) {
        m_offset.store(0u - msBeforeWrap - platform::RealClock().tickCount());
    }
    std::uint32_t tickCount() override {
        return platform::RealClock().tickCount() + m_offset.load();
    }
    void sleep(std::uint32_t ms) override { platform::RealClock().sleep(ms); }
    void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::uint32_t ms) override {
        {
            std::lock_guard record(m_askedLock);
            m_asked.push_back(ms);
        }
        platform::RealClock().waitOn(cv, lock, ms);
    }
    // The waits asked so far, in milliseconds, in order.
    std::vector<std::uint32_t> asked() const {
        std::lock_guard record(m_askedLock);
        return m_asked;
    }

private:
    std::atomic<std::uint32_t> m_offset{0};
    mutable std::mutex m_askedLock;
    std::vector<std::uint32_t> m_asked;
};

// A timed wait asks the clock for its whole limit at once, then only for what is left of it.
// Exact on the seam; the real time it took is only bounded, below the next longer limit (the
// probe's 2 s), with room for a loaded machine.
void ExpectAskedFor(const std::vector<std::uint32_t>& asked, std::chrono::milliseconds limit) {
    ASSERT_FALSE(asked.empty()) << "the wait never asked the clock";
    // Whole ticks: one more than the limit, or the limit when a tick went by before the ask.
    const auto whole = static_cast<std::uint32_t>(limit.count());
    EXPECT_GE(asked.front(), whole);
    EXPECT_LE(asked.front(), whole + 1);
    for (std::size_t i = 1; i < asked.size(); ++i)
        EXPECT_LE(asked[i], asked[i - 1]) << "wait " << i << " asked for more than the one before";
}

TEST_F(LinkTest, TimeoutFillsNinesThenZeros) {
    WrappingClock clock; // not moved: the real tick count, with its waits recorded
    platform::SetClockSource(&clock);
    Open();
    Buffer b = FreshBuffer();
    const auto start = SteadyClock::now();
    EXPECT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 0);
    const auto took = SteadyClock::now() - start;
    TheLink().ClosePort();
    platform::SetClockSource(nullptr);
    ExpectTimeoutFill(b);
    ExpectAskedFor(clock.asked(), kWaitDrain);
    EXPECT_GE(took, kWaitDrain - 2ms); // tick counts are whole milliseconds
    EXPECT_LT(took, kWaitDrain + 1s);
}

TEST_F(LinkTest, WithNoPortNothingIsTouchedOrSent) {
    ASSERT_FALSE(TheLink().IsOpen());
    Buffer b = FreshBuffer();
    EXPECT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 0);
    ExpectClearedAfter(b, kBufferSize);
    const std::uint8_t frame[] = {0x02, 0x03};
    EXPECT_FALSE(TheLink().SendFrame(frame, sizeof frame));
    EXPECT_FALSE(TheLink().PurgePort());
    EXPECT_TRUE(TheLink().ClosePort());
    EXPECT_TRUE(TheLink().ClosePort());
}

TEST_F(LinkTest, SendFrameReachesTheDevice) {
    Open();
    const std::string frame = "\x02PX410\x03";
    ASSERT_TRUE(
        TheLink().SendFrame(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    const auto got = m_pty.receive(frame.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), frame);
}

TEST_F(LinkTest, ProbeAndUnknownPorts) {
    const LinkOpenResult probed = TheLink().OpenPort("COM1", 9600, true);
    EXPECT_TRUE(probed.opened) << probed.error.message;
    EXPECT_FALSE(TheLink().IsOpen());
    const LinkOpenResult none = TheLink().OpenPort("COM2", 9600, false); // set to empty: no device
    EXPECT_FALSE(none.opened);
    EXPECT_NE(none.error.message.find("COM2"), std::string::npos);
    Open(); // the probe left nothing held
}

TEST_F(LinkTest, StoppingRightAfterOpenIsPrompt) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const auto start = SteadyClock::now();
        Open();
        if (round % 2 == 0) {
            TheLink().StopReceiver();
            EXPECT_EQ((TheLink().ReceiverRunning() ? 1 : 0), 0);
        }
        EXPECT_TRUE(TheLink().ClosePort());
        EXPECT_FALSE(TheLink().IsOpen());
        EXPECT_LT(SteadyClock::now() - start, 2s);
    }
}

TEST_F(LinkTest, DeviceGoneEndsTheReceiver) {
    Open();
    ASSERT_TRUE(m_pty.send("LAST"));
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 4);

    m_pty.closeMaster();
    b = FreshBuffer();
    auto start = SteadyClock::now();
    EXPECT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 0); // the end, not "LAST" again
    EXPECT_LT(SteadyClock::now() - start, kWaitNormal / 2);
    ExpectTimeoutFill(b);

    b = FreshBuffer();
    start = SteadyClock::now();
    EXPECT_EQ(TheLink().ReceiveReply(b.data(), WaitDrain), 0);
    EXPECT_GE(SteadyClock::now() - start, kWaitDrain - 2ms);
    ExpectTimeoutFill(b);

    EXPECT_TRUE(TheLink().ClosePort());
    EXPECT_TRUE(TheLink().ClosePort());
}

// A device that stops draining (a stalled USB adapter; here nobody reads the pty's master, so
// the slave's output fills): SendFrame fails within the port's write limit instead of holding
// the printer's thread, and the link still hands over what the device sends.
TEST_F(LinkTest, ALineThatStopsDrainingFailsTheFrameInBoundedTime) {
    Open(); // 9600 bit/s, as detection runs
    constexpr std::size_t kFrame = 1030;
    constexpr int kMaxFrames = 500; // far more than any pty holds
    const auto limit = ports::WriteLimit(kFrame, 9600);
    const std::vector<std::uint8_t> frame(kFrame, 0x33);
    auto failed = std::async(std::launch::async, [&] {
        for (int i = 0; i < kMaxFrames; ++i) {
            const auto start = SteadyClock::now();
            if (!TheLink().SendFrame(frame.data(), frame.size()))
                return SteadyClock::now() - start;
        }
        return SteadyClock::duration::max();
    });
    const bool ended = failed.wait_for(limit + 10s) == std::future_status::ready;
    if (!ended)
        (void)m_pty.receive(SIZE_MAX, 2s); // the device drains: a write without a limit ends now
    const auto took = failed.get();
    ASSERT_TRUE(ended) << "SendFrame was still waiting long after its limit";
    ASSERT_NE(took, SteadyClock::duration::max()) << "the pty took everything";
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 5s);

    (void)m_pty.receive(SIZE_MAX, 200ms);
    ASSERT_TRUE(m_pty.send("\x06"));
    Buffer b = FreshBuffer();
    ASSERT_EQ(TheLink().ReceiveReply(b.data(), WaitNormal), 1);
    EXPECT_EQ(b[0], 0x06);
}

TEST_F(LinkTest, WaitsLastTheirLimitAcrossTheTickWrap) {
    struct Case {
        WaitMode mode;
        std::chrono::milliseconds limit;
        std::uint32_t msBeforeWrap;
    };
    for (const Case c : {Case{WaitDrain, kWaitDrain, 50}, Case{WaitProbe, kWaitProbe, 1000}}) {
        SCOPED_TRACE(c.mode);
        WrappingClock clock;
        platform::SetClockSource(&clock);
        Open();
        Buffer b = FreshBuffer();
        clock.wrapIn(c.msBeforeWrap); // only now: opening may take a while on a loaded machine
        const std::uint32_t tickBefore = platform::GetTickCount();
        const auto start = SteadyClock::now();
        EXPECT_EQ(TheLink().ReceiveReply(b.data(), c.mode), 0);
        const auto took = SteadyClock::now() - start;
        const std::uint32_t tickAfter = platform::GetTickCount();
        TheLink().ClosePort();
        platform::SetClockSource(nullptr);
        EXPECT_GT(tickBefore, tickAfter) << "the wait did not span the wrap";
        ExpectAskedFor(clock.asked(), c.limit);
        EXPECT_GE(took, c.limit - 2ms);
        EXPECT_LT(took, c.limit + 1s);
        ExpectTimeoutFill(b);
    }
}

} // namespace

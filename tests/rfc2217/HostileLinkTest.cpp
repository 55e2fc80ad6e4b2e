// The serial link over the network port, driven as the window drives it (OpenPort, ClosePort,
// COM1 named by ATUALIZA_COM1), against servers that misbehave: whatever the server does,
// opening, a speed change and closing end within a few seconds, a line that cannot be used is a
// failed open, and a flood does not make memory grow.
#include "HostileServer.h"

#include "link/SerialLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

namespace {

// The link under test; one per process, as the program has one per face.
SerialLink& TheLink() {
    static SerialLink link;
    return link;
}

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using Mode = HostileServer::Mode;

// How long the receiver meets the server between an open and the next close.
constexpr auto kMeetServer = 500ms;

struct ModeCase {
    Mode mode;
    const char* name;
    bool opens;
    std::chrono::milliseconds openLimit;
};

const ModeCase kModes[] = {
    {Mode::FloodRequests, "FloodRequests", false, 2500ms},
    {Mode::Silent, "Silent", true, 2500ms},
    // The connect itself never completes: its own limit (3 s) decides.
    {Mode::FullBacklog, "FullBacklog", false, 4000ms},
    {Mode::FloodIacData, "FloodIacData", true, 2500ms},
    {Mode::FloodPlainData, "FloodPlainData", true, 2500ms},
};

// Names the case in test names and messages (instead of its bytes).
void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

void PointCom1At(const std::string& address) {
    ::setenv("ATUALIZA_COM1", address.c_str(), 1);
    for (int n = 2; n <= 8; ++n)
        ::setenv(("ATUALIZA_COM" + std::to_string(n)).c_str(), "", 1);
}

template <typename Fn> std::chrono::milliseconds Timed(Fn fn) {
    const auto t0 = SteadyClock::now();
    fn();
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
}

// Resident memory of this process, in KiB (0 if it cannot be read).
long RssKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

std::string ModeName(const ::testing::TestParamInfo<ModeCase>& tested) {
    return tested.param.name;
}

class HostileLink : public ::testing::TestWithParam<ModeCase> {
protected:
    void TearDown() override { TheLink().ClosePort(); }
};

TEST_P(HostileLink, OpenSpeedChangeAndCloseEndInTime) {
    const ModeCase& c = GetParam();
    HostileServer server(c.mode);
    if (c.mode == Mode::FullBacklog && !server.ok())
        GTEST_SKIP() << server.error();
    ASSERT_TRUE(server.ok()) << server.error();
    PointCom1At(server.address());

    LinkOpenResult result;
    const auto open = Timed([&] { result = TheLink().OpenPort("COM1", 115200, false); });
    bool opened = result.opened;
    EXPECT_LT(open, c.openLimit);
    EXPECT_EQ(opened, c.opens) << result.error.message;
    EXPECT_EQ(TheLink().IsOpen(), opened);
    if (!opened) {
        EXPECT_NE(result.error.message.find("COM1 (" + server.address() + "): "), std::string::npos)
            << result.error.message;
    }
    std::this_thread::sleep_for(kMeetServer);

    // A new speed, as the window sets it: close, then open again.
    const auto change = Timed([&] {
        TheLink().ClosePort();
        result = TheLink().OpenPort("COM1", 9600, false);
    });
    opened = result.opened;
    EXPECT_LT(change, 5s);
    EXPECT_EQ(opened, c.opens) << result.error.message;
    std::this_thread::sleep_for(kMeetServer);

    const auto close = Timed([] { TheLink().ClosePort(); });
    EXPECT_LT(close, 5s);
    RecordProperty("open_ms", static_cast<int>(open.count()));
    RecordProperty("speed_change_ms", static_cast<int>(change.count()));
    RecordProperty("close_ms", static_cast<int>(close.count()));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileLink, ::testing::ValuesIn(kModes), ModeName);

class FloodedLink : public HostileLink {};

TEST_P(FloodedLink, MemoryStaysBoundedAcrossReopens) {
    const ModeCase& c = GetParam();
    HostileServer server(c.mode);
    ASSERT_TRUE(server.ok()) << server.error();
    PointCom1At(server.address());

    // The first round pays for what any run allocates once (thread stacks, the sanitizer's own
    // tables); growth is counted from there. ASan keeps freed blocks in quarantine and adds
    // shadow memory, so the absolute figure means little there: the growth is what is judged.
    const LinkOpenResult first = TheLink().OpenPort("COM1", 115200, false);
    ASSERT_EQ(first.opened, c.opens) << first.error.message;
    std::this_thread::sleep_for(kMeetServer);
    TheLink().ClosePort();
    const long base = RssKiB();
    ASSERT_GT(base, 0);
    long peak = base;
    constexpr int kReopens = 5;
    for (int i = 0; i < kReopens; ++i) {
        const LinkOpenResult again = TheLink().OpenPort("COM1", 115200, false);
        EXPECT_EQ(again.opened, c.opens) << again.error.message;
        std::this_thread::sleep_for(kMeetServer);
        peak = std::max(peak, RssKiB());
        TheLink().ClosePort();
        peak = std::max(peak, RssKiB());
    }
    EXPECT_LT(peak - base, 16 * 1024) << "KiB of growth over " << kReopens << " re-opens";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, 64 * 1024) << "KiB resident";
#endif
    EXPECT_GT(server.bytesSent(), 0U);
    RecordProperty("rss_base_kib", static_cast<int>(base));
    RecordProperty("rss_peak_kib", static_cast<int>(peak));
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodedLink, ::testing::Values(kModes[0], kModes[3], kModes[4]),
                         ModeName);

} // namespace

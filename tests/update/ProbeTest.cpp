// The identification exchange against a scripted printer, in virtual time.
#include "ScriptedLink.h"

#include "detection/PrinterDetection.h"
#include "protocol/Frames.h"
#include "session/PrinterSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using scripted::Frame;
using scripted::Reply;

namespace {

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_link.OpenPort("COM1", 9600));
        platform::SetClockSource(&m_link.clock);
    }
    void TearDown() override { platform::SetClockSource(nullptr); }
    scripted::Link& link() { return m_link; }
    bool Probe(std::int32_t failures) { return ProbePrinter(m_session, failures); }
    // What the session holds from the last identification, as the faces read it.
    std::string Version() {
        const auto version = m_session.Snapshot().version;
        return std::string(version.begin(), std::find(version.begin(), version.end(), 0));
    }
    std::array<std::uint8_t, kIdentityLength> Identity() { return m_session.Snapshot().identity; }

    // identify → model code at 1..5; version → version text and identity.
    static Reply Printer(const Frame& f, const char* model, bool answerVersion,
                         std::vector<std::uint8_t> versionReply = {}) {
        if (f.bytes[1] == 0xC3) {
            std::vector<std::uint8_t> reply(16, 0);
            reply[0] = ACK;
            std::memcpy(reply.data() + 1, model, 5);
            return {reply};
        }
        if (f.bytes[1] == 0xC7 && answerVersion && !versionReply.empty())
            return {versionReply};
        if (f.bytes[1] == 0xC7 && answerVersion) {
            std::vector<std::uint8_t> reply(31, 0);
            std::memcpy(reply.data() + 1, "02.10.00", 8);
            for (int i = 0; i < 19; ++i)
                reply[12 + i] = static_cast<std::uint8_t>(i + 1);
            return {reply};
        }
        return {};
    }
    std::vector<std::uint8_t> Kinds() const {
        std::vector<std::uint8_t> kinds;
        for (const auto& f : m_link.frames)
            kinds.push_back(f.bytes[1]);
        return kinds;
    }

    scripted::Link m_link;
    PrinterSession m_session{m_link};
};

TEST_F(ProbeTest, AnsweringPrinterIsAskedTwiceThenForItsVersion) {
    link().printer = [](const Frame& f, int) { return Printer(f, "PX410", true); };
    EXPECT_TRUE(Probe(0));
    EXPECT_EQ(Kinds(), (std::vector<std::uint8_t>{0xC3, 0xC3, 0xC7}));
    EXPECT_EQ(Version(), "02.10.00");
    EXPECT_EQ(Identity()[0], 1);
    EXPECT_EQ(Identity()[18], 19);
}

TEST_F(ProbeTest, OutcomesByReply) {
    struct Row {
        const char* name;
        std::int32_t failures;
        const char* model; // nullptr: the printer never answers the identify command
        bool answerVersion;
        bool found;
        std::vector<std::uint8_t> kinds;
        std::vector<std::uint8_t> versionReply; // empty: a well-formed one
    };
    const Row rows[] = {
        {"silent, first attempt: asked twice", 0, nullptr, true, false, {0xC3, 0xC3}, {}},
        {"silent, later attempt: asked once, drained", 3, nullptr, true, false, {0xC3}, {}},
        {"wrong model, case counts", 0, "px410", true, false, {0xC3, 0xC3}, {}},
        {"no version reply is a failed attempt", 0, "PX410", false, false, {0xC3, 0xC3, 0xC7}, {}},
        // Replies that hold no version: never shown, compared or sent back as one.
        {"noise", 0, "PX410", true, false, {0xC3, 0xC3, 0xC7}, {0xA5, 0x5A, 0x3C}},
        {"a lone ACK", 0, "PX410", true, false, {0xC3, 0xC3, 0xC7}, {ACK}},
        {"a short version", 0, "PX410", true, false, {0xC3, 0xC3, 0xC7}, {ACK, '0', '2', '.'}},
        {"letters",
         0,
         "PX410",
         true,
         false,
         {0xC3, 0xC3, 0xC7},
         {ACK, 'Z', '<', '.', '1', '0', '.', '0', '0', 0}},
        {"a dot first",
         0,
         "PX410",
         true,
         false,
         {0xC3, 0xC3, 0xC7},
         {ACK, '.', '2', '.', '1', '0', '.', '0', '0', 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link().frames.clear();
        link().printer = [&](const Frame& f, int) {
            return row.model ? Printer(f, row.model, row.answerVersion, row.versionReply) : Reply{};
        };
        EXPECT_EQ(Probe(row.failures), row.found);
        EXPECT_EQ(Kinds(), row.kinds);
    }
    // None of them left a version or identity: the time-out fill is never taken for one.
    EXPECT_EQ(Version(), "");
    for (std::uint8_t b : Identity())
        EXPECT_EQ(b, 0);
}

// The printer's form: digits and dots, as long as the gates compare; nothing before the text
// (byte 0) is judged.
TEST_F(ProbeTest, AVersionOfThePrintersFormIsRead) {
    const std::vector<std::uint8_t> tenBytes{ACK, '0', '2', '.', '6', '0', '.', '0', '5', 0};
    link().printer = [&](const Frame& f, int) { return Printer(f, "PX410", true, tenBytes); };
    ASSERT_TRUE(Probe(0));
    EXPECT_EQ(Version(), "02.60.05");
}

TEST_F(ProbeTest, AMissingVersionReplyKeepsTheLastVersionThePrinterSent) {
    bool answerVersion = true;
    link().printer = [&](const Frame& f, int) { return Printer(f, "PX410", answerVersion); };
    ASSERT_TRUE(Probe(0));
    answerVersion = false;
    EXPECT_FALSE(Probe(0));
    EXPECT_EQ(Version(), "02.10.00");
    EXPECT_EQ(Identity()[18], 19);
}

TEST_F(ProbeTest, DrainOfAChatteringLineIsCutOffAfterThreeSeconds) {
    link().printer = [](const Frame&, int) { return Reply{}; };
    const std::uint32_t start = link().clock.now;
    link().chatterFrom = start + 2100; // starts after the identify wait has run out
    EXPECT_FALSE(Probe(1));
    const std::uint32_t took = link().clock.now - start;
    // 2 s reply wait + 0.5 s pause + at most 3 s of chunks (and the one that crosses it).
    EXPECT_GE(took, 2001u + 500u + 3000u);
    EXPECT_LE(took, 2001u + 500u + 3000u + 100u);
}

TEST_F(ProbeTest, NoPortFailsAtOnce) {
    m_link.ClosePort();
    EXPECT_FALSE(Probe(0));
    EXPECT_TRUE(link().frames.empty());
}

// Detection's reports with the virtual time of each.
class TimedSink final : public DetectionSink {
public:
    explicit TimedSink(scripted::VirtualClock& clock) : m_clock(clock) {}
    void DetectionReport(const DetectionEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({event, m_clock.now.load()});
    }
    std::vector<std::pair<DetectionEvent, std::uint32_t>> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool saw(DetectionEvent::Kind kind) const {
        std::lock_guard lock(m_mutex);
        return std::any_of(m_events.begin(), m_events.end(),
                           [&](const auto& e) { return e.first.kind == kind; });
    }

private:
    scripted::VirtualClock& m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::pair<DetectionEvent, std::uint32_t>> m_events;
};

// Detection's own thread on the virtual clock, from the RTS pulse to its verdict: when each
// identify goes out says the start pause, the printer's settle time, the pause before every
// attempt and the drain between them; how many say the attempts.
TEST_F(ProbeTest, DetectionPausesAndAttemptsOnTheClock) {
    using Kind = DetectionEvent::Kind;
    struct Row {
        const char* name;
        bool answers;
        Kind verdict;
        std::vector<std::uint32_t> identifyAt; // ms after detection started
    };
    // 200 ms after the RTS pulse, 1300 ms to settle, 500 ms before an attempt: the first
    // identify at 2000 ms. A silent first attempt asks twice (2000 ms wait each, +1 ms past it);
    // a later one asks once, then 500 ms and a 100 ms drain wait (+1): 3102 ms an attempt.
    const Row rows[] = {
        {"a printer that answers", true, Kind::Found, {2000, 2020}},
        {"a silent printer: six attempts, then nothing",
         false,
         Kind::GaveUp,
         {2000, 4001, 6502, 9604, 12706, 15808, 18910}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        link().frames.clear();
        link().cts = true;
        link().printer = [&](const Frame& f, int) {
            return row.answers ? Printer(f, "PX410", true) : Reply{};
        };
        const std::uint32_t start = link().clock.now;
        TimedSink sink(link().clock);
        {
            PrinterDetection detection(m_session, sink);
            detection.StartDetection();
            for (int i = 0; i < 3000 && !sink.saw(row.verdict); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            detection.StopDetection();
        }
        ASSERT_TRUE(sink.saw(row.verdict));
        std::vector<std::uint32_t> identifyAt;
        for (const Frame& f : link().frames)
            if (f.bytes[1] == 0xC3)
                identifyAt.push_back(f.sentAt - start);
        EXPECT_EQ(identifyAt, row.identifyAt);

        const auto events = sink.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front().first.kind, Kind::Settling);
        EXPECT_EQ(events.front().second - start, 200u);
        int failures = 0;
        for (const auto& [event, at] : events) {
            if (event.kind == Kind::AttemptFailed) {
                EXPECT_EQ(event.failures, ++failures);
            }
        }
        EXPECT_EQ(failures, row.answers ? 0 : 6);
    }
}

} // namespace

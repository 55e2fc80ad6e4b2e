// One session shared by the detection thread and the update's thread, as the window shares
// it: detection finds the printer, the update runs on a worker of its own and stops detection
// itself, while this thread serves detection's reports. Run under TSan, it shows the session's
// sharing rules hold; no Qt, so nothing uninstrumented is in the way.
#include "ScriptedLink.h"

#include "detection/PrinterDetection.h"
#include "platform/MessageFlags.h"
#include "platform/Thread.h"
#include "protocol/Frames.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using scripted::Frame;
using scripted::Reply;

namespace {

// Detection's reports, handed over on detection's thread as a face's sink does.
class Sink final : public DetectionSink {
public:
    void DetectionReport(const DetectionEvent& event) override {
        std::lock_guard lock(m_mutex);
        m_found = m_found || event.kind == DetectionEvent::Kind::Found;
    }
    bool found() const {
        std::lock_guard lock(m_mutex);
        return m_found;
    }

private:
    mutable std::mutex m_mutex;
    bool m_found = false;
};

// Answers yes, stops detection as the window's face does, records nothing else.
class Face final : public UpdateFace {
public:
    explicit Face(PrinterDetection& detection) : m_detection(detection) {}
    void StopDetection() override { m_detection.StopDetection(); }
    int Tell(const UpdateMessage& m) override {
        return m.yesNo() ? platform::IDYES : platform::IDOK;
    }
    void Lock() override {}
    void BeginBlocks(std::uint32_t) override {}
    void Progress(std::uint32_t, std::uint32_t) override {}
    void EndBlocks() override {}

private:
    PrinterDetection& m_detection;
};

Reply Printer(const Frame& f) {
    const auto& b = f.bytes;
    if (b.size() == 2 && b[0] == ESC && b[1] == 0xC3) {
        std::vector<std::uint8_t> reply(16, 0);
        reply[0] = ACK;
        std::memcpy(reply.data() + 1, kModelCode, kModelCodeLength);
        return {reply};
    }
    if (b.size() == 2 && b[0] == ESC && b[1] == 0xC7) {
        std::vector<std::uint8_t> reply(31, 0);
        std::memcpy(reply.data() + 1, "02.50.00", 8);
        return {reply};
    }
    if (b.size() == 2 && b[0] == ESC && b[1] == 0xE5)
        return {std::vector<std::uint8_t>(11, '0')};
    return {{ACK}};
}

TEST(SessionThreadsTest, DetectionAndTheUpdateShareOneSession) {
    scripted::Link link;
    link.cts = true;
    link.printer = [](const Frame& f, int) { return Printer(f); };
    ASSERT_TRUE(link.OpenPort("COM1", 9600));
    platform::SetClockSource(&link.clock);
    const auto serve = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };

    PrinterSession session(link);
    Sink sink;
    PrinterDetection detection(session, sink);
    detection.StartDetection();
    for (int i = 0; i < 1000 && !sink.found(); ++i)
        serve();
    ASSERT_TRUE(sink.found());

    // The update on a worker, detection still running until the face stops it.
    const std::uint8_t image[3 * kBlockDataLength] = {};
    Face face(detection);
    UpdateResult result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = RunUpdate(session, face, "COM1", {image, sizeof image});
        done = true;
    });
    for (int i = 0; i < 5000 && !done; ++i)
        serve();
    worker.join();
    platform::SetClockSource(nullptr);

    EXPECT_EQ(result.outcome, Outcome::Updated);
    EXPECT_FALSE(detection.DetectionRunning());
    // Nothing of detection's went out once the printer was told to enter update mode.
    bool switched = false;
    for (const Frame& f : link.frames) {
        if (f.bytes[0] == FS) {
            switched = true;
        } else if (switched) {
            EXPECT_NE(f.bytes[0], ESC) << "a query after the update-mode command";
        }
    }
    EXPECT_TRUE(switched);
}

// A thread that holds the exchange lock across requests has them all to itself: another
// thread's request, made meanwhile, goes out only once the hold ends, as one exchange of its own.
TEST(SessionThreadsTest, RequestsUnderOneHoldAreOneExchangeAndOthersWaitForIt) {
    scripted::Link link;
    ASSERT_TRUE(link.OpenPort("COM1", 9600));
    std::vector<std::uint32_t> exchangeOf; // ExchangesBegun as each frame went out
    PrinterSession session(link);
    link.printer = [&](const Frame& f, int) {
        exchangeOf.push_back(session.ExchangesBegun());
        return Printer(f);
    };
    platform::SetClockSource(&link.clock);

    std::thread other;
    std::atomic<bool> asked{false};
    {
        auto exchange = session.TakeExchangeLock();
        EXPECT_EQ(session.Identify(), PrinterSession::IdentifyReply::Supported);
        other = std::thread([&] {
            asked = true;
            EXPECT_EQ(session.Speed(), std::optional<std::uint32_t>(57600));
        });
        while (!asked)
            std::this_thread::yield();
        // Time enough for a speed query that did not wait to go out between the two.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(session.Version(PrinterSession::IfNotSent::GiveUp).printer.has_value());
    }
    other.join();
    platform::SetClockSource(nullptr);

    ASSERT_EQ(link.frames.size(), 3u);
    EXPECT_EQ(link.frames[0].bytes[1], 0xC3);
    EXPECT_EQ(link.frames[1].bytes[1], 0xC7);
    EXPECT_EQ(link.frames[2].bytes[1], 0xE5);
    EXPECT_EQ(exchangeOf, (std::vector<std::uint32_t>{1, 1, 2}));
}

// Detection probes while the update makes its version and speed queries, as when a face starts
// the update with detection still running. The printer answers the first identify of each probe
// late: its reply is read by whoever asks next, in place of that request's own reply. Each probe
// must be one exchange, so the late reply is always the probe's own second identify's, and the
// update's queries only ever read their own replies.
TEST(SessionThreadsTest, AProbeIsOneExchangeSoTheUpdateNeverReadsItsLateReply) {
    constexpr int kRounds = 20;
    scripted::Link link;
    ASSERT_TRUE(link.OpenPort("COM1", 9600));
    PrinterSession session(link);
    // Written on the sending thread while it holds the link: read only after both threads end.
    std::vector<std::pair<std::uint32_t, std::uint8_t>> sent; // exchange, command byte
    int purgesSeen = 0;
    std::optional<Reply> owed;
    link.printer = [&](const Frame& f, int) {
        sent.emplace_back(session.ExchangesBegun(), f.bytes[1]);
        Reply own = Printer(f);
        if (f.bytes[1] == 0xE5)
            own.bytes[kSpeedReplyFlagAt] = kSpeedReplyFast;
        if (link.purges != purgesSeen && f.bytes[1] == 0xC3) {
            purgesSeen = link.purges; // a probe's first identify: its reply comes too late
            owed = own;
            return Reply{};
        }
        if (owed) {
            const Reply late = *owed;
            owed.reset();
            return late;
        }
        return own;
    };
    platform::SetClockSource(&link.clock);

    int found = 0;
    std::thread detection([&] {
        for (int i = 0; i < kRounds; ++i)
            found += ProbePrinter(session) ? 1 : 0;
    });
    std::vector<std::optional<std::uint32_t>> speeds;
    int versions = 0;
    for (int i = 0; i < kRounds; ++i) {
        // The update's queries, as it makes them.
        auto exchange = session.TakeExchangeLock();
        versions += session.Version(PrinterSession::IfNotSent::Listen).printer ? 1 : 0;
        speeds.push_back(session.Speed());
        exchange.unlock();
        std::this_thread::yield();
    }
    detection.join();
    platform::SetClockSource(nullptr);

    EXPECT_EQ(found, kRounds);
    EXPECT_EQ(versions, kRounds) << "the update read an identify reply as its version reply";
    for (const auto& speed : speeds)
        EXPECT_EQ(speed, std::optional<std::uint32_t>(kFastTransferSpeed));
    // Frames sent under one exchange number are one exchange: a whole probe (identify twice, then
    // the version) or the update's two queries, never a part of one.
    std::vector<std::vector<std::uint8_t>> exchanges;
    std::uint32_t last = 0;
    for (const auto& [exchange, command] : sent) {
        if (exchanges.empty() || exchange != last)
            exchanges.emplace_back();
        exchanges.back().push_back(command);
        last = exchange;
    }
    const std::vector<std::uint8_t> probe{0xC3, 0xC3, 0xC7};
    const std::vector<std::uint8_t> queries{0xC7, 0xE5};
    for (const auto& commands : exchanges) {
        std::string text;
        for (std::uint8_t c : commands)
            text += " " + DescribeFrame(std::vector<std::uint8_t>{ESC, c}.data(), 2);
        EXPECT_TRUE(commands == probe || commands == queries) << "one exchange:" << text;
    }
    EXPECT_EQ(exchanges.size(), 2u * kRounds);
}

// Detection's CTS watch reads the line while the update queries the printer: the one call that
// may run beside another thread's exchange. It must cut into nothing, and (under TSan) touch
// nothing the exchange uses.
TEST(SessionThreadsTest, CtsWatchRunsBesideTheUpdatesQueries) {
    scripted::Link link;
    link.cts = true;
    std::atomic<bool> querying{false};
    link.printer = [&](const Frame& f, int) {
        // The version query waits (in real time, bounded) for a CTS read beside it.
        if (querying && f.bytes.size() == 2 && f.bytes[1] == 0xC7)
            for (int i = 0; i < 2000 && link.ctsReadsBesideExchange == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Printer(f);
    };
    ASSERT_TRUE(link.OpenPort("COM1", 9600));
    platform::SetClockSource(&link.clock);

    PrinterSession session(link);
    Sink sink;
    PrinterDetection detection(session, sink);
    detection.StartDetection();
    for (int i = 0; i < 1000 && !sink.found(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(sink.found()); // from here on detection only watches CTS

    bool answered = false;
    std::optional<std::uint32_t> speed;
    std::thread update([&] {
        querying = true;
        auto exchange = session.TakeExchangeLock(); // as the update takes it for its queries
        answered = session.Version(PrinterSession::IfNotSent::Listen).answered;
        speed = session.Speed();
    });
    update.join();
    detection.StopDetection();
    platform::SetClockSource(nullptr);

    EXPECT_TRUE(answered);
    EXPECT_TRUE(speed.has_value());
    EXPECT_GT(link.ctsReadsBesideExchange.load(), 0) << "the watch never ran beside a query";
    EXPECT_EQ(link.cutIns.load(), 0);
}

// Detection's start purges the line and pulses RTS: never while another thread is between a
// frame and its reply, where the purge would throw the reply away.
TEST(SessionThreadsTest, DetectionsStartWaitsForAnExchangeInProgress) {
    scripted::Link link;
    link.printer = [](const Frame& f, int) { return Printer(f); };
    ASSERT_TRUE(link.OpenPort("COM1", 9600));
    platform::SetClockSource(&link.clock);

    PrinterSession session(link);
    Sink sink;
    PrinterDetection detection(session, sink);
    std::uint16_t replied = 0;
    {
        auto exchange = session.TakeExchangeLock();
        const std::uint8_t versionQuery[] = {ESC, 0xC7};
        ASSERT_TRUE(link.SendFrame(versionQuery, sizeof versionQuery));
        detection.StartDetection();
        // Time enough for a start that does not wait to purge (bounded: 300 ms).
        for (int i = 0; i < 60 && link.cutIns == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::uint8_t reply[kChunkMax];
        replied = link.ReceiveReply(reply, WaitNormal);
    }
    // The start goes on once the exchange is over.
    for (int i = 0; i < 500 && link.rtsCalls < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    detection.StopDetection();
    platform::SetClockSource(nullptr);

    EXPECT_EQ(replied, 31u) << "the version reply was lost";
    EXPECT_EQ(link.cutIns.load(), 0);
    EXPECT_GE(link.rtsCalls.load(), 2);
}

} // namespace

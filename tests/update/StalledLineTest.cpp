// The whole update over the real serial link on a pseudo-terminal whose far side stops taking
// bytes in the middle of the transfer, as a stalled USB adapter does: the run must end with the
// transfer error a failing line gives, within the procedure's own waits, never hang.
#include "PtyPair.h"
#include "link/SerialLink.h"
#include "platform/Clock.h"
#include "platform/MessageFlags.h"
#include "ports/LineSpeeds.h"
#include "protocol/Frames.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The printer's long pauses (15 s after the reopen) shortened; reply waits keep real time.
class ShortPauses final : public platform::ClockSource {
public:
    std::uint32_t tickCount() override { return platform::RealClock().tickCount(); }
    void sleep(std::uint32_t ms) override {
        platform::RealClock().sleep(std::min<std::uint32_t>(ms, 50));
    }
    void waitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                std::uint32_t ms) override {
        platform::RealClock().waitOn(cv, lock, ms);
    }
};

// Answers every question and every Yes/No with yes, and keeps the last box.
class YesFace final : public UpdateFace {
public:
    void StopDetection() override {}
    int Tell(const UpdateMessage& message) override {
        std::lock_guard lock(m_mutex);
        m_last = message.box;
        return message.yesNo() ? platform::IDYES : platform::IDOK;
    }
    void Lock() override {}
    void BeginBlocks(std::uint32_t) override {}
    void Progress(std::uint32_t, std::uint32_t) override {}
    void EndBlocks() override {}
    UpdateBox last() {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    std::mutex m_mutex;
    UpdateBox m_last = UpdateBox::Confirm;
};

// Counts the frames the link could not send.
class SendTrace final : public LinkTrace {
public:
    void Sent(const std::uint8_t*, std::size_t, bool ok) override { m_failed += ok ? 0 : 1; }
    void Received(const std::uint8_t*, std::size_t, WaitMode) override {}
    void Note(const std::string&) override {}
    int failed() const { return m_failed.load(); }

private:
    std::atomic<int> m_failed{0};
};

// Plays the printer on the master up to the header, which it accepts; then it stops reading and
// fills the slave's output through a descriptor of its own, so the next frame finds no room.
// Until told to drain (the device comes back), when it reads and drops everything.
class StallingPrinter {
public:
    StallingPrinter(int master, int slave)
        : m_master(master), m_slave(slave), m_thread([this] { Run(); }) {}
    ~StallingPrinter() {
        m_stop = true;
        m_thread.join();
    }
    // When the line stopped taking bytes; empty until then.
    std::optional<SteadyClock::time_point> stalledAt() {
        std::lock_guard lock(m_mutex);
        return m_stalledAt;
    }
    void drain() { m_drain = true; }

private:
    void Reply(std::vector<std::uint8_t> bytes) {
        (void)!::write(m_master, bytes.data(), bytes.size());
    }
    // Until the pty takes nothing more, also once the kernel has moved what it holds on to the
    // master's side.
    void Fill() {
        const std::vector<std::uint8_t> junk(4096, 0x55);
        for (int round = 0; round < 100; ++round) {
            int took = 0;
            while (took < 1024 && ::write(m_slave, junk.data(), junk.size()) > 0)
                ++took;
            if (took == 0)
                break;
            std::this_thread::sleep_for(20ms);
        }
        std::lock_guard lock(m_mutex);
        m_stalledAt = SteadyClock::now();
    }
    void Run() {
        std::vector<std::uint8_t> in;
        bool stalled = false;
        while (!m_stop) {
            if (stalled && !m_drain) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                std::this_thread::sleep_for(10ms); // the slave closed for the reopen
                continue;
            }
            std::uint8_t buf[4096];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0 || stalled)
                continue;
            in.insert(in.end(), buf, buf + n);
            while (!in.empty() && !stalled) {
                std::size_t used = 0;
                if (in[0] == ESC && in.size() >= 2 && in[1] == 0xC7) {
                    std::vector<std::uint8_t> reply(31, 0);
                    std::memcpy(reply.data() + 1, "02.50.00", 8);
                    Reply(reply);
                    used = 2;
                } else if (in[0] == ESC && in.size() >= 2 && in[1] == 0xE5) {
                    std::vector<std::uint8_t> reply(11, '0');
                    reply[10] = '2'; // 115200 bit/s
                    Reply(reply);
                    used = 2;
                } else if (in[0] == FS && in.size() >= kUpdateModeCommandLength) {
                    Reply({ACK});
                    used = kUpdateModeCommandLength;
                } else if (in[0] == STX && in.size() >= kHeaderFrameLength) {
                    Fill(); // before the reply: the first block finds the line full
                    Reply({ACK});
                    stalled = true;
                    used = kHeaderFrameLength;
                } else if (in[0] != ESC && in[0] != FS && in[0] != STX) {
                    used = 1;
                } else {
                    break; // wait for the rest
                }
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
            }
        }
    }

    int m_master;
    int m_slave;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_drain{false};
    std::mutex m_mutex;
    std::optional<SteadyClock::time_point> m_stalledAt;
    std::thread m_thread;
};

TEST(StalledLine, AFrameTheLineDoesNotTakeEndsTheTransferWithItsError) {
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Opened before the port marks the device exclusive: the printer's way to fill the line.
    const int slave = ::open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    ShortPauses pauses;
    platform::SetClockSource(&pauses);
    {
        SerialLink link;
        const LinkOpenResult opened = link.OpenPortAt("COM1", pty.slave(), 9600);
        ASSERT_TRUE(opened) << opened.error.message;
        SendTrace trace;
        link.SetLinkTrace(&trace);
        PrinterSession session(link);
        PrinterSession::Identification found;
        std::memcpy(found.version.data(), "02.50.00", 8);
        session.Remember(found);
        StallingPrinter printer(pty.master(), slave);
        YesFace face;

        auto run = std::async(std::launch::async, [&] { return RunUpdate(session, face, "COM1"); });
        // The old write waited for ever: past this the device drains, so the test ends and says
        // so. The run itself needs the write's limit and one reply wait.
        const auto bound = ports::WriteLimit(kBlockFrameLength + 16, 115200) + kWaitNormal + 10s;
        const bool ended = run.wait_for(30s + bound) == std::future_status::ready;
        if (!ended)
            printer.drain();
        const UpdateResult result = run.get();
        const auto end = SteadyClock::now();
        ASSERT_TRUE(ended) << "the update was still waiting on a line that takes nothing";
        const auto stalledAt = printer.stalledAt();
        ASSERT_TRUE(stalledAt) << "the transfer never reached the header";
        EXPECT_LT(end - *stalledAt, bound);
        EXPECT_EQ(trace.failed(), 1) << "the first block was to find the line full";
        EXPECT_EQ(result.outcome, Outcome::TransferError);
        EXPECT_EQ(result.lastBox, UpdateBox::BlockNoReply);
        EXPECT_EQ(result.errorCode, 4);
        EXPECT_EQ(result.printer, PrinterState::UpdateMode);
        EXPECT_EQ(face.last(), UpdateBox::BlockNoReply);
        link.ClosePort();
    }
    platform::SetClockSource(nullptr);
    ::close(slave);
}

} // namespace

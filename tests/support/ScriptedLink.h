// A scripted printer in place of the serial link, on a virtual clock: the update procedure's
// pauses and reply waits take no real time, and every frame is recorded with the virtual time
// at which it was sent.
#pragma once

#include "link/PrinterLink.h"
#include "platform/Clock.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace scripted {

// Only advances when slept on or waited on. Safe on several threads at once: each sleep moves
// the one virtual time on by its length.
class VirtualClock final : public platform::ClockSource {
public:
    std::atomic<std::uint32_t> now{1000};
    std::uint32_t tickCount() override { return now; }
    void sleep(std::uint32_t ms) override {
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(ms);
        }
        now += ms;
    }
    void waitOn(std::condition_variable&, std::unique_lock<std::mutex>&,
                std::uint32_t ms) override {
        now += ms;
    }
    std::vector<std::uint32_t> Sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_sleeps;
};

struct Frame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t sentAt = 0; // virtual ms
    std::uint32_t speed = 0;  // of the open port
    int progress = -1;        // ProgressBar value when sent
};

struct Reply {
    std::vector<std::uint8_t> bytes; // empty: the printer stays silent
    std::uint32_t delayMs = 20;      // after the frame was sent
};

struct Open {
    std::string name;
    std::uint32_t speed = 0;
    bool probe = false;
    std::string address; // the device it opened
};

// A printer behind a PrinterLink: each frame sent gets the reply the script gives, after its
// delay on the virtual clock. Safe to call from the detection thread and another at once.
//
// It watches the threads' contract of PrinterLink.h: a frame, purge or RTS call that another
// thread makes between one thread's frame and its reply is counted as a cut-in. ReadModemStatus
// takes no lock, as the serial link's does not: it may run beside an exchange.
class Link final : public PrinterLink {
public:
    VirtualClock clock;
    std::set<std::string> ports{"COM1"};        // devices that open
    std::map<std::string, std::string> devices; // name -> device; unlisted names are their own
    bool failOpenAtSpeedOtherThan9600 = false;
    std::atomic<bool> cts{false};
    bool failWrites = false; // the port stays open, yet every write fails and nothing goes out
    bool lost = false;       // the line went away: LineLost, and no reply comes any more
    std::uint32_t chatterFrom = UINT32_MAX; // from this virtual time on, a byte every 50 ms
    std::function<Reply(const Frame&, int index)> printer; // index: frames sent so far
    std::function<int()> progress;                         // the face's progress when sent
    std::vector<Frame> frames;
    std::vector<Open> opens;
    int purges = 0;
    int closes = 0;
    std::atomic<int> rtsCalls{0};               // PortEscape calls
    std::atomic<int> cutIns{0};                 // calls that broke into another's exchange
    std::atomic<int> ctsReadsBesideExchange{0}; // CTS read while another thread's was on

    // The device a port name stands for now.
    std::string Resolve(const std::string& name) const;
    // Opens by name, as the faces do at start-up.
    bool OpenPort(const std::string& name, std::uint32_t speed);
    bool IsOpen() const { return m_open; }

    LinkOpenResult OpenPortAt(const std::string& name, const std::string& address,
                              std::uint32_t speed) override;
    LinkOpenResult ReopenPort(std::uint32_t speed) override;
    bool ClosePort() override;
    bool SendFrame(const std::uint8_t* data, std::size_t length) override;
    std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode) override;
    bool LineLost() override;
    bool PurgePort() override;
    bool PortEscape(std::uint32_t function) override;
    std::uint32_t ReadModemStatus() override;

private:
    // A call of the calling thread's that would cut into another thread's exchange.
    void CheckNoCutIn();

    std::recursive_mutex m_mutex; // the detection thread may call in before it is stopped
    std::atomic<bool> m_open{false};
    std::atomic<std::thread::id> m_inExchange{}; // between its frame and its reply
    std::string m_name;
    std::string m_address;
    std::uint32_t m_speed = 0;
    bool m_pending = false;
    Reply m_reply;
    std::uint32_t m_replyAt = 0;
};

} // namespace scripted

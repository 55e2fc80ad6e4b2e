// A scripted printer in place of the serial link, on a virtual clock: the update procedure's
// pauses and reply waits take no real time, and every frame is recorded with the virtual time
// at which it was sent.
#pragma once

#include "platform/Clock.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace scripted {

// Only advances when slept on or waited on.
class VirtualClock final : public platform::ClockSource {
public:
    std::uint32_t now = 1000;
    std::uint32_t tickCount() override { return now; }
    void sleep(std::uint32_t ms) override {
        sleeps.push_back(ms);
        now += ms;
    }
    void waitOn(std::condition_variable&, std::unique_lock<std::mutex>&,
                std::uint32_t ms) override {
        now += ms;
    }
    std::vector<std::uint32_t> sleeps;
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

struct Link {
    VirtualClock clock;
    std::set<std::string> ports{"COM1"};        // devices that open
    std::map<std::string, std::string> devices; // name -> device; unlisted names are their own
    bool failOpenAtSpeedOtherThan9600 = false;
    bool cts = false;
    std::uint32_t chatterFrom = UINT32_MAX; // from this virtual time on, a byte every 50 ms
    std::function<Reply(const Frame&, int index)> printer; // index: frames sent so far
    std::function<int()> progress;                         // reads the progress bar
    std::vector<Frame> frames;
    std::vector<Open> opens;
    int purges = 0;
    int closes = 0;
};

// The one scripted link the fake functions use.
Link& TheLink();
void Reset();
// The device a port name stands for now.
std::string Resolve(const std::string& name);

} // namespace scripted

/*
 * Plays the serial port and the printer behind it in memory, on a clock that moves only when code
 * moves it. A port must be opened first, as PortHandle being set is what the other calls take for
 * an open port. SendFrame then records the frame, runs the printer script and parks its answer
 * with a due time, and ReceiveReply collects it by advancing the clock instead of sleeping. The
 * port's speed, address and parked reply live in globals beside the shared Link.
 */
#include "ScriptedLink.h"

#include "link/SerialLink.h"

#include <cstring>
#include <mutex>

std::unique_ptr<platform::SerialPort> PortHandle;
std::uint8_t ReaderChunk[kChunkMax];
std::atomic<int> ReceiverRunning{0};

namespace scripted {
namespace {

// Stands for an open port; the scripted link never calls it.
class NullPort final : public platform::SerialPort {
public:
    platform::PortError configure(std::uint32_t) override { return {}; }
    platform::ReadStatus read(std::uint8_t*, std::size_t, std::size_t&, int) override {
        return platform::ReadStatus::Closed;
    }
    void cancelRead() override {}
    bool write(const std::uint8_t*, std::size_t) override { return true; }
    bool purge() override { return true; }
    bool setRts(bool) override { return true; }
    std::uint32_t modemStatus() override { return 0; }
};

// Recursive because SendFrame runs the printer and progress scripts while holding it, and a script
// may call back in on the same thread.
std::recursive_mutex g_mutex; // the detection thread may call in before it is stopped
Link* g_link = nullptr;
std::uint32_t g_speed = 0;
bool g_pending = false;
Reply g_reply;
std::uint32_t g_replyAt = 0;
std::string g_address;

} // namespace

std::string Resolve(const std::string& name) {
    const auto& names = TheLink().devices;
    const auto it = names.find(name);
    return it != names.end() ? it->second : name;
}

Link& TheLink() {
    if (!g_link)
        g_link = new Link();
    return *g_link;
}

void Reset() {
    std::lock_guard lock(g_mutex);
    // In place: the clock may be installed as the program's clock.
    Link& link = TheLink();
    // Assigning a fresh Link would wipe this callback, so it is carried across.
    auto progress = link.progress;
    link = Link();
    link.progress = progress;
    g_pending = false; // the port, if open, stays open
}

} // namespace scripted

using scripted::g_mutex;
using scripted::TheLink;

// Each attempt is recorded before it can be refused. A probe leaves the open port, its speed and
// its waiting reply alone; a real open replaces all three, and a refused one changes none.
bool OpenPortAt(const std::string& name, const std::string& address, std::uint32_t speed,
                bool probeOnly) {
    std::lock_guard lock(g_mutex);
    auto& link = TheLink();
    link.opens.push_back({name, speed, probeOnly, address});
    if (!link.ports.count(address))
        return false;
    if (!probeOnly && link.failOpenAtSpeedOtherThan9600 && speed != 9600)
        return false;
    if (!probeOnly) {
        PortHandle = std::make_unique<scripted::NullPort>();
        scripted::g_speed = speed;
        scripted::g_pending = false;
        scripted::g_address = address;
    }
    return true;
}

bool OpenPort(const std::string& name, std::uint32_t speed, bool probeOnly) {
    return OpenPortAt(name, scripted::Resolve(name), speed, probeOnly);
}

std::string OpenPortAddress() {
    std::lock_guard lock(g_mutex);
    return PortHandle ? scripted::g_address : std::string();
}

// Scripted ports are probed one after another: they answer at once.
struct PortSurvey::State {
    std::vector<std::string> names;
};

PortSurvey::PortSurvey(const std::vector<std::string>& names) : m_state(std::make_unique<State>()) {
    m_state->names = names;
}

// Defaulted here, where State is complete, so its owner can delete it.
PortSurvey::~PortSurvey() = default;

PortSurvey::Result PortSurvey::Wait(std::size_t index) {
    const std::string& name = m_state->names.at(index);
    const std::string address = scripted::Resolve(name);
    // Speed 0 is harmless: the speed check skips probes.
    const bool opened = OpenPort(name, 0, true);
    if (opened)
        return {true, address, {}};
    return {false, TheLink().ports.count(address) ? address : std::string(), LastPortError()};
}

platform::PortError LastPortError() {
    return {0, "scripted port refused"};
}

bool ClosePort() {
    std::lock_guard lock(g_mutex);
    ++TheLink().closes;
    PortHandle.reset();
    return true;
}

bool SendFrame(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(g_mutex);
    if (!PortHandle)
        return false;
    auto& link = TheLink();
    scripted::Frame frame{{data, data + length},
                          link.clock.now,
                          scripted::g_speed,
                          link.progress ? link.progress() : -1};
    // Taken before the push, so the first frame gets index 0.
    const int index = static_cast<int>(link.frames.size());
    link.frames.push_back(frame);
    const scripted::Reply reply = link.printer ? link.printer(frame, index) : scripted::Reply{};
    // One slot: a newer reply replaces one that was never taken.
    scripted::g_pending = !reply.bytes.empty();
    scripted::g_reply = reply;
    // Read after the script has run, so any time it spends comes before the delay. At 2000 with a
    // delay of 20, the reply is due at 2020.
    scripted::g_replyAt = link.clock.now + reply.delayMs;
    return true;
}

bool PurgePort() {
    std::lock_guard lock(g_mutex);
    ++TheLink().purges;
    return PortHandle != nullptr;
}

bool PortEscape(std::uint32_t) {
    return PortHandle != nullptr;
}

std::uint32_t ReadModemStatus() {
    std::lock_guard lock(g_mutex);
    return PortHandle && TheLink().cts ? MS_CTS_ON : 0;
}

// A reply due within the limit wins over chatter, and chatter over a time-out. The buffer must
// hold the script's whole reply as well as both fills; with no port open it is left untouched.
std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode) {
    std::lock_guard lock(g_mutex);
    if (!PortHandle)
        return 0;
    auto& clock = TheLink().clock;
    std::memset(buffer, 0, kReplyClearBytes);
    const auto limit = static_cast<std::uint32_t>(WaitLimit(mode).count());
    // The signed difference survives clock wrap-around and turns negative for an overdue reply,
    // which is then delivered without turning the clock back.
    if (scripted::g_pending && static_cast<std::int32_t>(scripted::g_replyAt - clock.now) <=
                                   static_cast<std::int32_t>(limit)) {
        if (static_cast<std::int32_t>(scripted::g_replyAt - clock.now) > 0)
            clock.now = scripted::g_replyAt;
        scripted::g_pending = false;
        const auto& bytes = scripted::g_reply.bytes;
        std::memcpy(buffer, bytes.data(), bytes.size());
        return static_cast<std::uint16_t>(bytes.size());
    }
    // Checked only on entry, so a silent wait begun earlier runs its full length. Each chunk costs
    // 50 ms, so a drain limited by time ends: sixty chunks make 3000 ms.
    if (clock.now >= TheLink().chatterFrom) {
        clock.now += 50;
        buffer[0] = 0x55;
        return 1;
    }
    // One past the limit, so a 2000 ms wait ends at 2001. The fill replaces the zeros, and only
    // the returned 0 tells it from data.
    clock.now += limit + 1;
    std::memset(buffer, kTimeoutFill, kTimeoutFillBytes);
    return 0;
}

void SetLinkTrace(LinkTrace*) {} // the scripted link records its own frames

bool StartReceiver() {
    return true;
}
void StopReceiver() {}

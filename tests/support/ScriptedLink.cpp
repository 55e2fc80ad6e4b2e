/*
 * Plays a serial link to a printer without a device. SendFrame records the frame and asks the
 * script for its reply at once, but only ReceiveReply hands it over, moving the virtual clock to
 * the moment the reply falls due or past the wait's limit. The lock is recursive because
 * ReopenPort calls ClosePort and OpenPortAt while holding it. From SendFrame to ReceiveReply the
 * sending thread owns the exchange, and calls from other threads in between are counted, not
 * blocked.
 */
#include "ScriptedLink.h"

#include <cstring>

namespace scripted {

std::string Link::Resolve(const std::string& name) const {
    const auto it = devices.find(name);
    return it != devices.end() ? it->second : name;
}

namespace {
const LinkOpenResult kRefused{false, {0, "scripted port refused"}};
} // namespace

bool Link::OpenPort(const std::string& name, std::uint32_t speed) {
    return OpenPortAt(name, Resolve(name), speed).opened;
}

// Records each attempt before judging it, so refused opens appear in opens too. The port counts as
// closed from the start, so a refusal also ends whatever was open before.
LinkOpenResult Link::OpenPortAt(const std::string& name, const std::string& address,
                                std::uint32_t speed) {
    std::lock_guard lock(m_mutex);
    m_open = false;
    opens.push_back({name, speed, false, address});
    if (!ports.count(address))
        return kRefused;
    if (failOpenAtSpeedOtherThan9600 && speed != 9600)
        return kRefused;
    m_open = true;
    lost = false;
    m_name = name;
    m_address = address;
    m_speed = speed;
    m_pending = false;
    return {true, {}};
}

LinkOpenResult Link::ReopenPort(std::uint32_t speed) {
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return kRefused;
    const std::string name = m_name;
    const std::string address = m_address;
    ClosePort();
    return OpenPortAt(name, address, speed);
}

bool Link::ClosePort() {
    std::lock_guard lock(m_mutex);
    ++closes;
    m_open = false;
    return true;
}

// A default thread id means no exchange is running, so only a different, live owner counts; the
// sender itself may purge or send again.
void Link::CheckNoCutIn() {
    const std::thread::id owner = m_inExchange.load();
    if (owner != std::thread::id() && owner != std::this_thread::get_id())
        ++cutIns;
}

bool Link::SendFrame(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(m_mutex);
    CheckNoCutIn();
    m_inExchange = std::this_thread::get_id(); // until its reply is taken or waited out
    if (!m_open || failWrites)
        return false;
    Frame frame{{data, data + length}, clock.now, m_speed, progress ? progress() : -1};
    const int index = static_cast<int>(frames.size());
    frames.push_back(frame);
    const Reply reply = printer ? printer(frame, index) : Reply{};
    // One slot: a newer reply replaces one that was never taken.
    m_pending = !reply.bytes.empty();
    m_reply = reply;
    m_replyAt = clock.now + reply.delayMs;
    return true;
}

bool Link::PurgePort() {
    std::lock_guard lock(m_mutex);
    CheckNoCutIn();
    ++purges;
    return m_open;
}

bool Link::PortEscape(std::uint32_t) {
    std::lock_guard lock(m_mutex);
    CheckNoCutIn();
    ++rtsCalls;
    return m_open;
}

std::uint32_t Link::ReadModemStatus() {
    const std::thread::id owner = m_inExchange.load();
    if (owner != std::thread::id() && owner != std::this_thread::get_id())
        ++ctsReadsBesideExchange;
    return m_open && cts ? MS_CTS_ON : 0;
}

std::uint16_t Link::ReceiveReply(std::uint8_t* buffer, WaitMode mode) {
    std::lock_guard lock(m_mutex);
    // Ends the exchange on every return path below, closed port and timeouts included, but only if
    // this thread began it.
    struct EndExchange {
        std::atomic<std::thread::id>& owner;
        ~EndExchange() {
            if (owner.load() == std::this_thread::get_id())
                owner = std::thread::id();
        }
    } ended{m_inExchange};
    if (!m_open)
        return 0;
    std::memset(buffer, 0, kReplyClearBytes);
    if (lost) { // as the real link: a line gone ends every wait at once, with no reply
        m_pending = false;
        std::memset(buffer, kTimeoutFill, kTimeoutFillBytes);
        return 0;
    }
    const auto limit = static_cast<std::uint32_t>(WaitLimit(mode).count());
    // The signed difference stays right when the tick count wraps. A frame sent at 1000 with a 300
    // ms delay is due at 1300: with a limit of 100, two waits end at 1101 and 1202, and the third,
    // 98 ms short, moves the clock to 1300 and delivers it.
    if (m_pending &&
        static_cast<std::int32_t>(m_replyAt - clock.now) <= static_cast<std::int32_t>(limit)) {
        if (static_cast<std::int32_t>(m_replyAt - clock.now) > 0)
            clock.now = m_replyAt;
        m_pending = false;
        std::memcpy(buffer, m_reply.bytes.data(), m_reply.bytes.size());
        return static_cast<std::uint16_t>(m_reply.bytes.size());
    }
    if (clock.now >= chatterFrom) {
        clock.now += 50;
        buffer[0] = 0x55;
        return 1;
    }
    clock.now += limit + 1;
    std::memset(buffer, kTimeoutFill, kTimeoutFillBytes);
    return 0;
}

bool Link::LineLost() {
    std::lock_guard lock(m_mutex);
    return m_open && lost;
}

} // namespace scripted

// The network serial port: a Telnet connection to an RFC 2217 server (ser2net and the like).
//
// Principles of operation. The server is not trusted to behave: it may flood us, read nothing,
// or never answer at all, and none of that may hold a thread for long.
//  * Every wait polls the socket together with one wake-up that becomes readable, for good, when
//    the port is cancelled or the line is found dead. So cancelRead() wakes reads and writes
//    alike, and a writer learns at once that the reader has given up on the line.
//  * Everything sent goes through one queue of whole units (a frame, a request, the answers to
//    one batch of negotiations), so units never interleave on the wire. Only non-blocking sends
//    happen under its lock: the reader queues its answers and sends what the socket takes now,
//    a writer waits for its own unit to go without holding the lock.
//  * What the reader queues is bounded. A server that keeps asking and never reads our answers
//    fills that bound, and the line counts as dead: reads return Closed, writes fail.
//  * Received data waiting to be read is bounded too; the excess is dropped, as a UART overrun
//    drops it.
//  * The name lookup, the connect and configure() each have one overall time limit.
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Texts.h"
#include "platform/Thread.h"
#include "ports/Rfc2217Codec.h"
#include "ports/SerialPort.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ports {
namespace {

using namespace std::chrono_literals;
using platform::Deadline;
namespace net = platform::net;
namespace tn = rfc2217;

constexpr auto kConnectLimit = 3s;          // name lookup and connect, all addresses together
constexpr auto kConfigureLimit = 1500ms;    // all of configure(): its opener waits for it
constexpr auto kComPortAnswerWait = 500ms;  // for the server to take up COM-PORT-OPTION
constexpr auto kSettingsAnswerWait = 400ms; // for the baud rate acknowledgement
constexpr auto kFrameSendLimit = 10s;       // a write the network has not taken by then: dead
constexpr auto kWriterRecheck = 100ms;      // the reader may have sent the rest of a writer's unit
constexpr std::size_t kRecvChunk = 4096;
constexpr std::size_t kQueuedLimit = 8 * 1024;   // queued answers and requests (frames aside)
constexpr std::size_t kPendingLimit = 64 * 1024; // received data not yet read; more is dropped
// The serial line behind the server carries at most some 23 KB/s; a larger send buffer (the
// kernel grows it to megabytes) would only hide a server that reads nothing.
constexpr int kSendBufferBytes = 64 * 1024;
constexpr int kKeepIdleS = 10;    // keep-alive: first probe after this much silence
constexpr int kKeepIntervalS = 5; // then one every this often
constexpr int kKeepProbes = 3;    // and the link is gone after this many unanswered

using platform::Text;

std::atomic<AddressLookup> g_lookup{nullptr};

std::string ErrnoText(int err) {
    return net::ErrorText(err);
}

std::string Seconds(std::chrono::milliseconds ms) {
    const auto tenths = ms.count() / 100;
    return std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// Splits "host:port" or "[v6 address]:port".
bool SplitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string::npos || close + 1 >= hostPort.size() ||
            hostPort[close + 1] != ':')
            return false;
        host = hostPort.substr(1, close - 1);
        port = hostPort.substr(close + 2);
    } else {
        const auto colon = hostPort.find(':');
        if (colon == std::string::npos || hostPort.find(':', colon + 1) != std::string::npos)
            return false;
        host = hostPort.substr(0, colon);
        port = hostPort.substr(colon + 1);
    }
    return !host.empty() && !port.empty();
}

bool IsAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A port number from 1 to 65535 and nothing else, or a service name (a letter, then letters,
// digits and hyphens). getaddrinfo alone would take "99999" as port 34463 and " 22" or "+22"
// as 22.
bool ValidPort(const std::string& port) {
    if (!port.empty() && IsAsciiLetter(port.front()))
        return std::all_of(port.begin(), port.end(), [](char c) {
            return IsAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-';
        });
    unsigned value = 0;
    const char* end = port.data() + port.size();
    const auto [stop, ec] = std::from_chars(port.data(), end, value);
    return ec == std::errc() && stop == end && value >= 1 && value <= 65535;
}

struct AddrListFree {
    void operator()(addrinfo* list) const { net::FreeAddresses(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrListFree>;

struct Lookup {
    int rc = 0;     // getaddrinfo's result; a system failure (net::IsSystemLookupError) with errnum
    int errnum = 0; // errno for a system failure or a thread that could not start
    bool timedOut = false;
    AddrList list;
};

// getaddrinfo with a deadline. It runs on a thread of its own that shares only `State` with the
// caller: a caller that gives up marks it abandoned and leaves, and the thread then frees what
// it found and ends whenever the name server lets it.
Lookup LookUp(const std::string& host, const std::string& port, Deadline deadline) {
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        int rc = 0;
        int errnum = 0;
        addrinfo* list = nullptr;
    };
    auto state = std::make_shared<State>();
    AddressLookup lookup = g_lookup.load();
    if (lookup == nullptr)
        lookup = net::SystemLookup();
    try {
        platform::StartThread([state, lookup, host, port] {
            addrinfo* list = nullptr;
            int errnum = 0;
            const int rc = net::LookUpStream(lookup, host, port, &list, errnum);
            std::unique_lock lock(state->mutex);
            if (state->abandoned) {
                lock.unlock();
                if (rc == 0)
                    net::FreeAddresses(list);
                return;
            }
            state->rc = rc;
            state->errnum = errnum;
            state->list = rc == 0 ? list : nullptr;
            state->finished = true;
            state->done.notify_one();
        }).detach();
    } catch (const std::system_error& e) {
        return {0, e.code().value(), false, nullptr};
    }
    std::unique_lock lock(state->mutex);
    if (!state->done.wait_until(lock, deadline.when(), [&] { return state->finished; })) {
        state->abandoned = true;
        return {0, ETIMEDOUT, true, nullptr};
    }
    return {state->rc, state->errnum, false, AddrList(std::exchange(state->list, nullptr))};
}

class Rfc2217Port final : public SerialPort {
public:
    explicit Rfc2217Port(net::UniqueSocket sock) : m_sock(std::move(sock)) {
        m_pending.reserve(kPendingLimit);
    }
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    bool wakeReady() const { return m_wake.valid(); }
    PortError configure(std::uint32_t baud) override;
    ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) override;
    void cancelRead() override;
    bool write(const std::uint8_t* data, std::size_t len) override;
    bool purge() override;
    bool setRts(bool on) override;
    std::uint32_t modemStatus() override;

private:
    enum class Pump { Progress, Idle, Cancelled, Closed };
    // Waits up to `timeoutMs` for the socket, sends what is queued as far as it goes, then
    // decodes what came: data is kept in m_pending, negotiations are answered (queued),
    // notifications recorded.
    Pump pump(int timeoutMs);
    // Pumps until `done()` holds, the port is cancelled or dead, or `deadline` passes.
    template <typename Done> void pumpUntil(Done done, Deadline deadline) {
        while (!done() && !m_closed.load() && !m_cancelled.load()) {
            const int ms = deadline.msLeft();
            if (ms == 0 || pump(ms) == Pump::Cancelled)
                break;
        }
    }
    void handle(const tn::ControlEvent& ev, std::vector<std::uint8_t>& replies);
    void keep(const std::vector<std::uint8_t>& data);
    bool takePending(std::uint8_t* buf, std::size_t cap, std::size_t& got);

    // Sending. queue() never waits: it adds bytes of the reader (or of configure()) to the
    // queue and sends what the socket takes now; past kQueuedLimit the line is dead. It returns
    // the count that must have been taken for these bytes to be gone (see taken()), or 0 when
    // the line is dead. sendUnit() is a writer's: it queues `unit` and waits, at most
    // kFrameSendLimit and never past a cancel, until the socket has taken it.
    std::uint64_t queue(const std::vector<std::uint8_t>& bytes);
    bool sendUnit(const std::vector<std::uint8_t>& unit);
    bool taken(std::uint64_t mark);
    bool somethingToSend();
    // With m_outMutex held. Sends what the socket takes without waiting.
    void flushLocked();
    std::uint64_t appendLocked(const std::vector<std::uint8_t>& bytes);
    // The line cannot be used any more: remembers why (the first reason wins), drops what is
    // queued, and wakes every wait.
    void markDead(PortError why);
    void markDeadLocked(PortError why);
    PortError deadError();
    void wake();
    // The wake-up is readable: a cancel, a dead line, or else a wake-up that no longer works
    // (its other end gone), which ends the port as closed rather than wake every wait at once
    // for ever.
    Pump wokenUp();

    const net::UniqueSocket m_sock;
    net::Wake m_wake; // signalled for good once m_cancelled or m_closed is set
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closed{false};          // dead: reads return Closed, writes fail
    std::atomic<std::uint32_t> m_modemState{0}; // last NOTIFY-MODEMSTATE value

    std::mutex m_writerMutex;        // one writer at a time: its unit is the one m_frame* describes
    std::mutex m_outMutex;           // guards what follows; held only while not waiting
    std::vector<std::uint8_t> m_out; // whole units; m_out[m_outHead..] not yet taken
    std::size_t m_outHead = 0;
    std::uint64_t m_outTaken = 0; // bytes the socket has taken since the start
    std::uint64_t m_frameEnd = 0; // the waiting writer's unit ends here (in m_outTaken terms)
    std::size_t m_frameLen = 0;   // and is this long; 0 when no writer waits
    PortError m_deadWhy;

    // Reader side: configure() before the receiver starts, then the receiver thread only.
    tn::Decoder m_decoder;
    tn::TelnetOptions m_options;
    tn::Decoded m_decoded;
    std::vector<std::uint8_t> m_replies;
    std::vector<std::uint8_t> m_pending; // decoded data not yet handed out
    std::size_t m_pendingPos = 0;
    bool m_baudAcked = false;
};

PortError Rfc2217Port::configure(std::uint32_t baud) {
    const auto limit = Deadline::RealAfter(kConfigureLimit);
    std::vector<std::uint8_t> out;
    m_options.appendOpening(out);
    if (queue(out) == 0)
        return deadError();

    // Settings sent before the server has taken up COM-PORT-OPTION may be ignored, so give it a
    // moment to answer; a server that never does still gets the settings afterwards.
    pumpUntil([&] { return m_options.comPortAnswered(); },
              std::min(Deadline::RealAfter(kComPortAnswerWait), limit));
    if (m_cancelled.load() || m_closed.load())
        return deadError();
    if (m_options.comPortRefused())
        return {0, platform::Say(Text::NetNotRfc2217)};

    out.clear();
    tn::AppendSetBaudRate(baud, out);
    tn::AppendComPort(tn::kSetDataSize, tn::kDataSize8, out);
    tn::AppendComPort(tn::kSetParity, tn::kParityNone, out);
    tn::AppendComPort(tn::kSetStopSize, tn::kStopBits1, out);
    tn::AppendComPort(tn::kSetControl, tn::kControlNoFlow, out);
    tn::AppendComPort(tn::kSetControl, tn::kControlDtrOn, out);
    tn::AppendComPort(tn::kSetControl, tn::kControlRtsOn, out);
    tn::AppendComPort(tn::kSetLineStateMask, 0, out);
    tn::AppendComPort(tn::kSetModemStateMask, tn::kModemCts | tn::kModemDeltaCts, out);
    const std::uint64_t settingsGone = queue(out);
    if (settingsGone == 0)
        return deadError();

    // Some servers never acknowledge parts of this (ser2net on a pty ignores SET-CONTROL), so
    // only the baud rate is waited for, and briefly.
    pumpUntil([&] { return m_baudAcked; },
              std::min(Deadline::RealAfter(kSettingsAnswerWait), limit));
    // A server that has not even taken the settings cannot be used.
    pumpUntil([&] { return taken(settingsGone); }, limit);
    if (!m_cancelled.load() && !m_closed.load() && !taken(settingsGone))
        markDead({ETIMEDOUT, platform::Say(Text::NetSettingsNotTaken, {Seconds(kConfigureLimit)})});
    if (m_cancelled.load() || m_closed.load())
        return deadError();
    return {};
}

Rfc2217Port::Pump Rfc2217Port::pump(int timeoutMs) {
    net::Wait waits[2] = {{m_sock.get(), true, somethingToSend()}, {m_wake.socket(), true}};
    const int r = net::Poll(waits, 2, timeoutMs);
    if (r < 0 && net::LastError() == EINTR)
        return Pump::Idle;
    if (r < 0) {
        const int err = net::LastError();
        markDead({err, platform::Say(Text::NetWaitFailed, {ErrnoText(err)})});
        return Pump::Closed;
    }
    if (waits[1].readable || waits[1].failed)
        return wokenUp();
    if (r == 0)
        return Pump::Idle;
    if (waits[0].writable) {
        std::lock_guard lock(m_outMutex);
        flushLocked();
    }
    if (!waits[0].readable)
        return m_closed.load() ? Pump::Closed : Pump::Idle;

    std::uint8_t raw[kRecvChunk];
    const long n = net::ReceiveNow(m_sock.get(), raw, sizeof raw);
    const int recvErr = n < 0 ? net::LastError() : 0;
    if (n < 0 && (recvErr == EAGAIN || recvErr == EWOULDBLOCK || recvErr == EINTR))
        return Pump::Idle;
    if (n <= 0) {
        const int err = recvErr;
        markDead({err, err != 0 ? platform::Say(Text::NetConnectionFailed, {ErrnoText(err)})
                                : platform::Say(Text::NetServerClosed)});
        return Pump::Closed;
    }

    m_decoded.clear();
    m_decoder.feed(raw, static_cast<std::size_t>(n), m_decoded);
    m_replies.clear();
    for (const auto& ev : m_decoded.events)
        handle(ev, m_replies);
    if (!m_replies.empty())
        (void)queue(m_replies); // a line that overflows is dead; the next pass says so
    if (m_decoded.data.empty())
        return Pump::Idle;
    keep(m_decoded.data);
    return Pump::Progress;
}

void Rfc2217Port::handle(const tn::ControlEvent& ev, std::vector<std::uint8_t>& replies) {
    if (ev.kind == tn::ControlEvent::Kind::Negotiation) {
        m_options.answer(ev.verb, ev.option, replies);
        return;
    }
    if (ev.command == tn::kServerOffset + tn::kNotifyModemState && ev.valueLen >= 1)
        m_modemState.store(ev.value[0]);
    else if (ev.command == tn::kServerOffset + tn::kSetBaudRate)
        m_baudAcked = true;
    // Other acknowledgements and line state reports change nothing here.
}

void Rfc2217Port::keep(const std::vector<std::uint8_t>& data) {
    if (m_pendingPos == m_pending.size()) {
        m_pending.clear();
        m_pendingPos = 0;
    } else if (m_pending.size() + data.size() > kPendingLimit) {
        m_pending.erase(m_pending.begin(),
                        m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingPos));
        m_pendingPos = 0;
    }
    // Nobody reads fast enough: what does not fit is lost, the oldest bytes stay.
    const std::size_t room = kPendingLimit - std::min(kPendingLimit, m_pending.size());
    const std::size_t n = std::min(room, data.size());
    m_pending.insert(m_pending.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
}

bool Rfc2217Port::takePending(std::uint8_t* buf, std::size_t cap, std::size_t& got) {
    const std::size_t have = m_pending.size() - m_pendingPos;
    if (have == 0 || cap == 0)
        return false;
    got = std::min(have, cap);
    std::memcpy(buf, m_pending.data() + m_pendingPos, got);
    m_pendingPos += got;
    return true;
}

ReadStatus Rfc2217Port::read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) {
    got = 0;
    const auto deadline = Deadline::RealAfterMs(timeoutMs);
    for (;;) {
        if (m_cancelled.load())
            return ReadStatus::Cancelled;
        if (takePending(buf, cap, got))
            return ReadStatus::Data;
        if (m_closed.load())
            return ReadStatus::Closed;
        // Telnet control traffic alone is not data: keep waiting until the time is up.
        const int ms = deadline.msLeft(); // -1: no limit
        switch (pump(ms)) {
        case Pump::Cancelled:
            return ReadStatus::Cancelled;
        case Pump::Closed:
        case Pump::Progress:
            break; // data received before the end is still handed out
        case Pump::Idle:
            if (ms == 0)
                return ReadStatus::Timeout;
            break;
        }
    }
}

void Rfc2217Port::wake() {
    m_wake.signal();
}

Rfc2217Port::Pump Rfc2217Port::wokenUp() {
    if (m_cancelled.load())
        return Pump::Cancelled;
    markDead({0, platform::Say(Text::NetWakeFailed)});
    return Pump::Closed;
}

void Rfc2217Port::cancelRead() {
    m_cancelled.store(true);
    wake();
}

void Rfc2217Port::markDead(PortError why) {
    std::lock_guard lock(m_outMutex);
    markDeadLocked(std::move(why));
}

void Rfc2217Port::markDeadLocked(PortError why) {
    if (m_closed.load())
        return;
    m_deadWhy = std::move(why);
    m_deadWhy.dead = true;
    m_out.clear();
    m_outHead = 0;
    m_closed.store(true);
    wake();
}

PortError Rfc2217Port::deadError() {
    if (m_cancelled.load())
        return {ECANCELED, platform::Say(Text::NetOpenCancelled), true};
    std::lock_guard lock(m_outMutex);
    return m_deadWhy;
}

std::uint64_t Rfc2217Port::appendLocked(const std::vector<std::uint8_t>& bytes) {
    if (m_outHead == m_out.size()) {
        m_out.clear();
        m_outHead = 0;
    } else if (m_outHead >= kQueuedLimit) {
        m_out.erase(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(m_outHead));
        m_outHead = 0;
    }
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    return m_outTaken + (m_out.size() - m_outHead);
}

void Rfc2217Port::flushLocked() {
    while (m_outHead < m_out.size()) {
        const long n =
            net::SendNow(m_sock.get(), m_out.data() + m_outHead, m_out.size() - m_outHead);
        const int sendErr = n < 0 ? net::LastError() : 0;
        if (n > 0) {
            m_outHead += static_cast<std::size_t>(n);
            m_outTaken += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && sendErr == EINTR)
            continue;
        if (n < 0 && (sendErr == EAGAIN || sendErr == EWOULDBLOCK))
            return;
        const int err = n < 0 ? sendErr : EPIPE;
        markDeadLocked({err, platform::Say(Text::NetSendFailed, {ErrnoText(err)})});
        return;
    }
}

std::uint64_t Rfc2217Port::queue(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(m_outMutex);
    if (m_closed.load())
        return 0;
    const std::uint64_t waiting = m_out.size() - m_outHead;
    const std::uint64_t frameLeft =
        m_frameEnd > m_outTaken ? std::min<std::uint64_t>(m_frameEnd - m_outTaken, m_frameLen) : 0;
    if (waiting - std::min(waiting, frameLeft) + bytes.size() > kQueuedLimit) {
        markDeadLocked({0, platform::Say(Text::NetServerReadsNothing)});
        return 0;
    }
    const std::uint64_t mark = appendLocked(bytes);
    flushLocked();
    return m_closed.load() ? 0 : mark;
}

bool Rfc2217Port::taken(std::uint64_t mark) {
    std::lock_guard lock(m_outMutex);
    return m_outTaken >= mark;
}

bool Rfc2217Port::somethingToSend() {
    std::lock_guard lock(m_outMutex);
    return m_outHead < m_out.size();
}

bool Rfc2217Port::sendUnit(const std::vector<std::uint8_t>& unit) {
    std::lock_guard writer(m_writerMutex);
    const auto deadline = Deadline::RealAfter(kFrameSendLimit);
    std::uint64_t mark = 0;
    {
        std::lock_guard lock(m_outMutex);
        if (m_cancelled.load() || m_closed.load())
            return false;
        mark = appendLocked(unit);
        m_frameEnd = mark;
        m_frameLen = unit.size();
        flushLocked();
    }
    for (;;) {
        {
            std::lock_guard lock(m_outMutex);
            if (m_outTaken >= mark) {
                m_frameLen = 0;
                return true;
            }
            if (m_closed.load())
                return false;
        }
        if (m_cancelled.load())
            return false; // what is left of the unit stays queued: the port is only closed now
        const int ms = deadline.msLeft();
        if (ms == 0) {
            markDead({ETIMEDOUT, platform::Say(Text::NetTookNoData, {Seconds(kFrameSendLimit)})});
            return false;
        }
        net::Wait waits[2] = {{m_sock.get(), false, true}, {m_wake.socket(), true}};
        const int r = net::Poll(waits, 2, std::min(ms, static_cast<int>(kWriterRecheck.count())));
        if (r < 0 && net::LastError() != EINTR) {
            const int err = net::LastError();
            markDead({err, platform::Say(Text::NetWaitFailed, {ErrnoText(err)})});
            return false;
        }
        if (r > 0 && (waits[1].readable || waits[1].failed)) {
            (void)wokenUp();
            return false; // cancelled, or the reader found the line dead
        }
        if (r > 0 && (waits[0].writable || waits[0].readable || waits[0].failed)) {
            std::lock_guard lock(m_outMutex);
            flushLocked();
        }
    }
}

bool Rfc2217Port::write(const std::uint8_t* data, std::size_t len) {
    std::vector<std::uint8_t> out;
    tn::AppendEscaped(data, len, out);
    return sendUnit(out);
}

bool Rfc2217Port::purge() {
    std::vector<std::uint8_t> out;
    tn::AppendComPort(tn::kPurgeData, tn::kPurgeBoth, out);
    return sendUnit(out);
}

bool Rfc2217Port::setRts(bool on) {
    std::vector<std::uint8_t> out;
    tn::AppendComPort(tn::kSetControl, on ? tn::kControlRtsOn : tn::kControlRtsOff, out);
    return sendUnit(out);
}

std::uint32_t Rfc2217Port::modemStatus() {
    return (m_modemState.load() & tn::kModemCts) != 0 ? ModemCts : 0;
}

} // namespace

void SetRfc2217AddressLookup(AddressLookup lookup) {
    g_lookup.store(lookup);
}

OpenResult OpenRfc2217Port(const std::string& hostPort, bool probeOnly) {
    std::string host, port;
    if (!SplitHostPort(hostPort, host, port))
        return {nullptr, {0, platform::Say(Text::NetNotHostPort, {hostPort})}};
    if (!ValidPort(port))
        return {nullptr, {0, platform::Say(Text::NetBadPort, {hostPort})}};

    // One limit for the lookup and the connect: a name server that never answers counts too.
    const auto deadline = Deadline::RealAfter(kConnectLimit);
    const Lookup found = LookUp(host, port, deadline);
    if (found.timedOut)
        return {
            nullptr,
            {ETIMEDOUT, platform::Say(Text::NetLookupNoAnswer, {host, Seconds(kConnectLimit)})}};
    if (found.errnum != 0 && (found.rc == 0 || net::IsSystemLookupError(found.rc)))
        return {nullptr,
                {found.errnum, platform::Say(Text::NetLookupFailed, {ErrnoText(found.errnum)})}};
    if (found.rc != 0)
        return {nullptr,
                {0, platform::Say(Text::NetLookupFailed, {net::LookupErrorText(found.rc)})}};

    net::UniqueSocket sock;
    int lastErr = ETIMEDOUT;
    for (const addrinfo* ai = found.list.get(); ai != nullptr; ai = net::NextAddress(ai)) {
        sock.reset(net::OpenStream(*ai, kSendBufferBytes, lastErr));
        if (!sock.valid())
            continue;
        lastErr = net::Connect(sock.get(), *ai, deadline);
        if (lastErr == 0)
            break;
        sock.reset();
        if (deadline.passed())
            break;
    }
    if (!sock.valid())
        return {nullptr, {lastErr, platform::Say(Text::NetConnectFailed, {ErrnoText(lastErr)})}};
    if (probeOnly)
        return {nullptr, {}};

    // Frames are small and the printer waits for each: send them at once. Notice a server that
    // vanished without a word while we wait for a reply; the printer is silent for long
    // stretches, which keep-alive probes do not disturb.
    net::TuneForFrames(sock.get(), kKeepIdleS, kKeepIntervalS, kKeepProbes);

    auto p = std::make_unique<Rfc2217Port>(std::move(sock));
    if (!p->wakeReady()) {
        const int err = net::LastError();
        return {nullptr, {err, "wake-up: " + ErrnoText(err)}};
    }
    return {std::move(p), {}};
}

} // namespace ports

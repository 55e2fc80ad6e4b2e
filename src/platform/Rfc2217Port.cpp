// The network serial port: a Telnet connection to an RFC 2217 server (ser2net and the like).
#include "platform/Rfc2217Codec.h"
#include "platform/SerialPort.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace tn = rfc2217;

constexpr auto kConnectLimit = 3s;          // whole connect, all addresses together
constexpr auto kComPortAnswerWait = 500ms;  // for the server to take up COM-PORT-OPTION
constexpr auto kSettingsAnswerWait = 400ms; // for the baud rate acknowledgement
constexpr auto kSendStallLimit = 20s;       // no byte taken by the network this long: give up
constexpr std::size_t kRecvChunk = 4096;
constexpr int kKeepIdleS = 10;    // keep-alive: first probe after this much silence
constexpr int kKeepIntervalS = 5; // then one every this often
constexpr int kKeepProbes = 3;    // and the link is gone after this many unanswered

std::string ErrnoText(int err) {
    return std::strerror(err);
}

int MsUntil(SteadyClock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

class FdGuard {
public:
    explicit FdGuard(int fd = -1) : m_fd(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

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

// Non-blocking connect to one address, waiting at most until `deadline`. Returns 0 or an errno.
int ConnectOne(int fd, const addrinfo& ai, SteadyClock::time_point deadline) {
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, MsUntil(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return errno;
        if (r == 0)
            return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return errno;
        return err;
    }
}

class Rfc2217Port final : public SerialPort {
public:
    explicit Rfc2217Port(int sock, int cancelFd) : m_sock(sock), m_cancel(cancelFd) {}
    ~Rfc2217Port() override {
        ::close(m_sock);
        ::close(m_cancel);
    }
    Rfc2217Port(const Rfc2217Port&) = delete;
    Rfc2217Port& operator=(const Rfc2217Port&) = delete;

    PortError configure(std::uint32_t baud) override;
    ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got, int timeoutMs) override;
    void cancelRead() override;
    bool write(const std::uint8_t* data, std::size_t len) override;
    bool purge() override;
    bool setRts(bool on) override;
    std::uint32_t modemStatus() override;

private:
    enum class Pump { Progress, Idle, Cancelled, Closed };
    // Waits up to `timeoutMs` for the socket, then decodes what came: data is queued in
    // m_pending, negotiations are answered, notifications recorded.
    Pump pump(int timeoutMs);
    void handle(const tn::ControlEvent& ev, std::vector<std::uint8_t>& replies);
    bool sendRaw(const std::vector<std::uint8_t>& bytes);
    bool sendControl(std::uint8_t value);
    bool takePending(std::uint8_t* buf, std::size_t cap, std::size_t& got);

    const int m_sock;
    const int m_cancel;
    std::mutex m_writeMutex; // one sender at a time on the socket
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_closed{false};
    std::atomic<std::uint32_t> m_modemState{0}; // last NOTIFY-MODEMSTATE value

    // Reader side: configure() before the receiver starts, then the receiver thread only.
    tn::Decoder m_decoder;
    tn::TelnetOptions m_options;
    tn::Decoded m_decoded;
    std::vector<std::uint8_t> m_pending; // decoded data not yet handed out
    std::size_t m_pendingPos = 0;
    bool m_baudAcked = false;
};

PortError Rfc2217Port::configure(std::uint32_t baud) {
    std::vector<std::uint8_t> out;
    m_options.appendOpening(out);
    if (!sendRaw(out))
        return {errno, "rfc2217: sending the option negotiation failed: " + ErrnoText(errno)};

    // Settings sent before the server has taken up COM-PORT-OPTION may be ignored, so give it a
    // moment to answer; a server that never does still gets the settings afterwards.
    auto deadline = SteadyClock::now() + kComPortAnswerWait;
    while (!m_options.comPortAnswered() && !m_closed.load()) {
        const int ms = MsUntil(deadline);
        if (ms == 0 || pump(ms) == Pump::Cancelled)
            break;
    }
    if (m_closed.load())
        return {0, "rfc2217: the server closed the connection"};
    if (m_options.comPortRefused())
        return {0, "rfc2217: the server refuses COM-PORT-OPTION (not an RFC 2217 server?)"};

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
    if (!sendRaw(out))
        return {errno, "rfc2217: sending the line settings failed: " + ErrnoText(errno)};

    // Some servers never acknowledge parts of this (ser2net on a pty ignores SET-CONTROL), so
    // only the baud rate is waited for, and briefly.
    deadline = SteadyClock::now() + kSettingsAnswerWait;
    while (!m_baudAcked && !m_closed.load()) {
        const int ms = MsUntil(deadline);
        if (ms == 0 || pump(ms) == Pump::Cancelled)
            break;
    }
    if (m_closed.load())
        return {0, "rfc2217: the server closed the connection"};
    return {};
}

Rfc2217Port::Pump Rfc2217Port::pump(int timeoutMs) {
    pollfd fds[2] = {{m_sock, POLLIN, 0}, {m_cancel, POLLIN, 0}};
    const int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno == EINTR)
        return Pump::Idle;
    if (r < 0) {
        m_closed.store(true);
        return Pump::Closed;
    }
    if (fds[1].revents != 0)
        return Pump::Cancelled;
    if (r == 0 || fds[0].revents == 0)
        return Pump::Idle;

    std::uint8_t raw[kRecvChunk];
    const ssize_t n = ::recv(m_sock, raw, sizeof raw, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Pump::Idle;
    if (n <= 0) {
        m_closed.store(true);
        return Pump::Closed;
    }

    m_decoded.clear();
    m_decoder.feed(raw, static_cast<std::size_t>(n), m_decoded);
    std::vector<std::uint8_t> replies;
    for (const auto& ev : m_decoded.events)
        handle(ev, replies);
    if (!replies.empty())
        (void)sendRaw(replies); // a lost link shows up on the next recv
    if (m_decoded.data.empty())
        return Pump::Idle;
    if (m_pendingPos == m_pending.size()) {
        m_pending.clear();
        m_pendingPos = 0;
    }
    m_pending.insert(m_pending.end(), m_decoded.data.begin(), m_decoded.data.end());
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
    const bool forever = timeoutMs < 0;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        if (m_cancelled.load())
            return ReadStatus::Cancelled;
        if (takePending(buf, cap, got))
            return ReadStatus::Data;
        if (m_closed.load())
            return ReadStatus::Closed;
        // Telnet control traffic alone is not data: keep waiting until the time is up.
        const int ms = forever ? -1 : MsUntil(deadline);
        switch (pump(ms)) {
        case Pump::Cancelled:
            return ReadStatus::Cancelled;
        case Pump::Closed:
            return ReadStatus::Closed;
        case Pump::Progress:
            break;
        case Pump::Idle:
            if (!forever && ms == 0)
                return ReadStatus::Timeout;
            break;
        }
    }
}

void Rfc2217Port::cancelRead() {
    m_cancelled.store(true);
    const std::uint64_t one = 1;
    // The counter stays non-zero (nobody reads it), so every later poll wakes at once.
    (void)!::write(m_cancel, &one, sizeof one);
}

bool Rfc2217Port::sendRaw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(m_writeMutex);
    std::size_t done = 0;
    auto stallDeadline = SteadyClock::now() + kSendStallLimit;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(m_sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            stallDeadline = SteadyClock::now() + kSendStallLimit;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd p{m_sock, POLLOUT, 0};
        const int ms = MsUntil(stallDeadline);
        if (ms == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (::poll(&p, 1, ms) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool Rfc2217Port::write(const std::uint8_t* data, std::size_t len) {
    std::vector<std::uint8_t> out;
    tn::AppendEscaped(data, len, out);
    return sendRaw(out);
}

bool Rfc2217Port::sendControl(std::uint8_t value) {
    std::vector<std::uint8_t> out;
    tn::AppendComPort(tn::kSetControl, value, out);
    return sendRaw(out);
}

bool Rfc2217Port::purge() {
    std::vector<std::uint8_t> out;
    tn::AppendComPort(tn::kPurgeData, tn::kPurgeBoth, out);
    return sendRaw(out);
}

bool Rfc2217Port::setRts(bool on) {
    return sendControl(on ? tn::kControlRtsOn : tn::kControlRtsOff);
}

std::uint32_t Rfc2217Port::modemStatus() {
    return (m_modemState.load() & tn::kModemCts) != 0 ? ModemCts : 0;
}

} // namespace

OpenResult OpenRfc2217Port(const std::string& hostPort, bool probeOnly) {
    std::string host, port;
    if (!SplitHostPort(hostPort, host, port))
        return {nullptr, {0, "\"" + hostPort + "\" is not host:port or [address]:port"}};

    addrinfo hints{}; // any address family: v4 and v6 alike
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
        const int err = rc == EAI_SYSTEM ? errno : 0;
        return {nullptr, {err, "address lookup failed: " + std::string(::gai_strerror(rc))}};
    }

    const auto deadline = SteadyClock::now() + kConnectLimit;
    FdGuard sock;
    int lastErr = ETIMEDOUT;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        sock.reset(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            ai->ai_protocol));
        if (sock.get() < 0) {
            lastErr = errno;
            continue;
        }
        lastErr = ConnectOne(sock.get(), *ai, deadline);
        if (lastErr == 0)
            break;
        sock.reset(-1);
        if (MsUntil(deadline) == 0)
            break;
    }
    ::freeaddrinfo(list);
    if (sock.get() < 0)
        return {nullptr, {lastErr, "TCP connect failed: " + ErrnoText(lastErr)}};
    if (probeOnly)
        return {nullptr, {}};

    // Frames are small and the printer waits for each: send them at once.
    const int one = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Notice a server that vanished without a word while we wait for a reply.
    // The printer is silent for long stretches, which keep-alive probes do not disturb.
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdleS, sizeof kKeepIdleS);
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepIntervalS,
                       sizeof kKeepIntervalS);
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPCNT, &kKeepProbes, sizeof kKeepProbes);

    FdGuard cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel.get() < 0) {
        const int err = errno;
        return {nullptr, {err, "eventfd: " + ErrnoText(err)}};
    }
    auto p = std::make_unique<Rfc2217Port>(sock.release(), cancel.release());
    return {std::move(p), {}};
}

} // namespace platform

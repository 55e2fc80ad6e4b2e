#include "link/SerialLink.h"

#include "platform/Clock.h"
#include "platform/Texts.h"
#include "platform/Thread.h"
#include "ports/PortNames.h"
#include "ports/PortSurvey.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// How long to wait in one pass of an unlimited receive before testing again.
constexpr std::uint32_t kUnlimitedSliceMs = 1000;

// What the receiver hands over: one chunk at a time, under the mailbox lock.
struct Mailbox {
    std::mutex lock;
    std::condition_variable arrived;
    std::uint8_t chunk[kChunkMax] = {}; // bytes of the last chunk delivered
    std::uint32_t ChunkLength = 0;      // length of the chunk; 0 before the first
    std::uint32_t ChunkReady = 0;       // 1 while a chunk (or the end mark) waits to be taken
    bool Ended = false;                 // the receiver has returned; the mark carries no chunk
};

// The receiver: keeps one read outstanding and puts each completed chunk in the mailbox.
class SerialInThread final : public platform::TThread {
public:
    SerialInThread(ports::SerialPort& port, Mailbox& mailbox) : m_port(port), m_mailbox(mailbox) {}

    // Any thread: asks the receiver to end. Never lost, even before the body first runs.
    void RequestStop();

protected:
    void Execute() override;

private:
    void Deliver(const std::uint8_t* bytes, std::size_t n);

    ports::SerialPort& m_port;
    Mailbox& m_mailbox;
    std::atomic<bool> m_stop{false};
};

void SerialInThread::RequestStop() {
    m_stop.store(true);
    m_port.cancelRead(); // sticky: also stops a body that has not begun its first read yet
}

void SerialInThread::Deliver(const std::uint8_t* bytes, std::size_t n) {
    {
        std::lock_guard lock(m_mailbox.lock);
        std::memcpy(m_mailbox.chunk, bytes, n);
        m_mailbox.ChunkLength = static_cast<std::uint32_t>(n);
        m_mailbox.ChunkReady = 1; // a chunk still waiting is replaced: the latest wins
    }
    m_mailbox.arrived.notify_all();
}

void SerialInThread::Execute() {
    std::uint8_t readBuffer[kChunkMax];
    const int gapMs = static_cast<int>(kChunkGap.count());
    while (!m_stop.load()) {
        std::size_t got = 0;
        ports::ReadStatus status = m_port.read(readBuffer, kChunkMax, got, -1);
        if (status == ports::ReadStatus::Timeout)
            continue;
        if (status != ports::ReadStatus::Data)
            break;
        // A chunk runs from the first byte until it is full or the line pauses too long.
        std::size_t n = got;
        while (n < kChunkMax) {
            status = m_port.read(readBuffer + n, kChunkMax - n, got, gapMs);
            if (status != ports::ReadStatus::Data)
                break;
            n += got;
        }
        // Stopping, or the line went away: what the cut read received is not delivered.
        if (status == ports::ReadStatus::Cancelled || status == ports::ReadStatus::Closed)
            break;
        Deliver(readBuffer, n);
    }
    {
        // Wake a waiting ReceiveReply at once rather than let it wait out its limit.
        std::lock_guard lock(m_mailbox.lock);
        m_mailbox.ChunkReady = 1;
        m_mailbox.Ended = true;
    }
    m_mailbox.arrived.notify_all();
}

} // namespace

// The receiver and its mailbox, kept by the link: the mailbox outlives each receiver.
struct SerialLink::Receiving {
    Mailbox mailbox;
    std::unique_ptr<SerialInThread> receiver;
};

// --- port access ---------------------------------------------------------------------------

SerialLink::SerialLink() : m_receiving(std::make_unique<Receiving>()) {}

SerialLink::~SerialLink() {
    ClosePort();
}

bool SerialLink::ReceiverRunning() const {
    return m_receiving->receiver != nullptr;
}

void SerialLink::Note(const std::string& event) {
    if (LinkTrace* trace = m_trace.load())
        trace->Note(event);
}

LinkOpenResult SerialLink::Failed(const std::string& name, const std::string& address,
                                  ports::PortError error) {
    error.message = name + " (" + address + "): " + error.message;
    return {false, std::move(error)};
}

LinkOpenResult SerialLink::OpenPort(const std::string& name, std::uint32_t speed, bool probeOnly) {
    const std::string address = ports::ResolvePort(name);
    if (address.empty()) {
        if (!probeOnly)
            ClosePort();
        return {false, name.empty()
                           ? ports::PortError{0, platform::Say(platform::Text::PortNoneSelected)}
                           : ports::NoDeviceError(name)};
    }
    if (!probeOnly)
        return OpenPortAt(name, address, speed);
    const ports::OpenResult probed = ports::OpenSerialPort(address, true);
    if (probed.error)
        return Failed(name, address, probed.error);
    return {true, {}};
}

LinkOpenResult SerialLink::OpenPortAt(const std::string& name, const std::string& address,
                                      std::uint32_t speed) {
    ClosePort();
    ports::OpenResult opened = ports::OpenSerialPort(address, false);
    if (opened.error)
        return Failed(name, address, opened.error);
    m_port = std::move(opened.port);
    m_openName = name;
    m_openAddress = address;
    // A line setting the device refuses is not fatal: the printer may answer all the same. A
    // line that cannot be used at all (a server that hung up or takes nothing) is a failed open.
    const ports::PortError configured = m_port->configure(speed);
    Note("open " + address + " at " + std::to_string(speed) + " bit/s" +
         (configured ? " (line settings: " + configured.message + ")"
                     : ", 8N1, no flow control, DTR and RTS on"));
    if (configured.dead) {
        m_port.reset();
        return Failed(name, address, configured);
    }
    StartReceiver();
    return {true, {}};
}

LinkOpenResult SerialLink::ReopenPort(std::uint32_t speed) {
    // The very device that took the update-mode command, not whatever its name means now.
    const std::string name = m_openName;
    const std::string address = OpenPortAddress();
    ClosePort();
    if (address.empty())
        return {false, {0, platform::Say(platform::Text::PortNoneOpen)}};
    return OpenPortAt(name, address, speed);
}

bool SerialLink::AdoptPort(std::unique_ptr<ports::SerialPort> port, const std::string& name) {
    ClosePort();
    m_port = std::move(port);
    m_openName = name;
    m_openAddress = name;
    return StartReceiver();
}

std::string SerialLink::OpenPortAddress() const {
    return m_port ? m_openAddress : std::string();
}

void SerialLink::SetLinkTrace(LinkTrace* trace) {
    m_trace.store(trace);
    m_tracedModem.store(0xFFFFFFFFu);
}

bool SerialLink::ClosePort() {
    StopReceiver();
    if (m_port)
        Note("close " + m_openAddress);
    m_port.reset();
    return true;
}

bool SerialLink::SendFrame(const std::uint8_t* data, std::size_t length) {
    const bool ok = m_port && m_port->write(data, length);
    if (LinkTrace* trace = m_trace.load())
        trace->Sent(data, length, ok);
    return ok;
}

bool SerialLink::LineLost() {
    if (!m_port || !m_receiving->receiver)
        return false;
    // The receiver ends by itself only when the line has gone; a stop resets the mark.
    std::lock_guard lock(m_receiving->mailbox.lock);
    return m_receiving->mailbox.Ended;
}

bool SerialLink::PurgePort() {
    const bool ok = m_port && m_port->purge();
    Note(ok ? "purge" : "purge failed");
    return ok;
}

bool SerialLink::PortEscape(std::uint32_t function) {
    if (!m_port)
        return false;
    switch (function) {
    case SETRTS:
        Note("RTS on");
        return m_port->setRts(true);
    case CLRRTS:
        Note("RTS off");
        return m_port->setRts(false);
    default:
        return false;
    }
}

std::uint32_t SerialLink::ReadModemStatus() {
    const std::uint32_t status = m_port ? m_port->modemStatus() : 0;
    // Polled ten times a second: only the changes are worth a line.
    if (m_trace.load() && m_tracedModem.exchange(status) != status)
        Note((status & MS_CTS_ON) != 0 ? "CTS on" : "CTS off");
    return status;
}

bool SerialLink::StartReceiver() {
    Mailbox& mailbox = m_receiving->mailbox;
    {
        std::lock_guard lock(mailbox.lock);
        mailbox.ChunkLength = 0;
        mailbox.ChunkReady = 0;
        mailbox.Ended = false;
    }
    auto receiver = std::make_unique<SerialInThread>(*m_port, mailbox);
    if (!receiver->Resume())
        return false;
    m_receiving->receiver = std::move(receiver);
    return true;
}

void SerialLink::StopReceiver() {
    std::unique_ptr<SerialInThread>& receiver = m_receiving->receiver;
    if (!receiver)
        return;
    receiver->RequestStop();
    receiver->WaitFor();
    receiver.reset();
    Mailbox& mailbox = m_receiving->mailbox;
    std::lock_guard lock(mailbox.lock);
    mailbox.ChunkReady = 0; // what the old port delivered is not the new one's reply
    mailbox.Ended = false;
}

// --- timed receive -------------------------------------------------------------------------

std::uint16_t SerialLink::ReceiveReply(std::uint8_t* buffer, WaitMode mode) {
    if (!m_port)
        return 0;
    std::memset(buffer, 0, kReplyClearBytes);
    const auto deadline = mode == WaitUnlimited ? platform::Deadline::Never()
                                                : platform::Deadline::After(WaitLimit(mode));

    Mailbox& mailbox = m_receiving->mailbox;
    std::unique_lock lock(mailbox.lock);
    for (;;) {
        // The chunk test comes before the time test: a chunk that came during the last wait
        // is still taken.
        if (m_receiving->receiver && mailbox.ChunkReady) {
            mailbox.ChunkReady = 0;
            if (mailbox.Ended)
                break; // no reply: handing over the last chunk again could accept a lost block
            const std::uint32_t length = mailbox.ChunkLength;
            std::memcpy(buffer, mailbox.chunk, length);
            lock.unlock(); // the trace writes a file: not while the receiver may wait on us
            if (LinkTrace* trace = m_trace.load())
                trace->Received(buffer, length, mode);
            return static_cast<std::uint16_t>(length);
        }
        const int left = deadline.msLeft(); // -1: no limit, waited out in slices
        if (left == 0)
            break;
        const std::uint32_t waitMs =
            left < 0 ? kUnlimitedSliceMs : static_cast<std::uint32_t>(left);
        platform::Clock().waitOn(mailbox.arrived, lock, waitMs);
    }
    lock.unlock();
    std::memset(buffer, kTimeoutFill, kTimeoutFillBytes);
    if (LinkTrace* trace = m_trace.load())
        trace->Received(buffer, 0, mode);
    return 0;
}

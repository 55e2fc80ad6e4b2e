#include "link/SerialLink.h"

#include "platform/Clock.h"
#include "ports/PortNames.h"

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

std::unique_ptr<platform::SerialPort> PortHandle;
std::uint8_t ReaderChunk[kChunkMax];
std::atomic<int> ReceiverRunning{0};

namespace {

// The mailbox lock: guards ReaderChunk and the receiver's ChunkLength, ChunkReady and
// Ended, and the current receiver pointer. Held only for tests and copies.
std::mutex g_mailbox;
std::condition_variable g_chunkArrived;
SerialInThread* g_receiver = nullptr;

platform::PortError g_lastOpenError;
std::string g_openAddress; // what the open port's name resolved to when it was opened
std::atomic<LinkTrace*> g_trace{nullptr};
std::atomic<std::uint32_t> g_tracedModem{0xFFFFFFFFu}; // last modem status the trace noted

void Note(const std::string& event) {
    if (LinkTrace* trace = g_trace.load())
        trace->Note(event);
}

// How long to wait in one pass of an unlimited receive before testing again.
constexpr std::uint32_t kUnlimitedSliceMs = 1000;

} // namespace

// --- port access ---------------------------------------------------------------------------

bool OpenPort(const std::string& name, std::uint32_t speed, bool probeOnly) {
    if (PortHandle)
        ClosePort();
    const std::string address = platform::ResolvePortName(name);
    if (address.empty()) {
        g_lastOpenError =
            name.empty() ? platform::PortError{0, "no port is selected"} : NoDeviceError(name);
        return false;
    }
    return OpenPortAt(name, address, speed, probeOnly);
}

bool OpenPortAt(const std::string& name, const std::string& address, std::uint32_t speed,
                bool probeOnly) {
    if (PortHandle)
        ClosePort();
    platform::OpenResult opened = platform::OpenSerialPort(address, probeOnly);
    if (opened.error) {
        g_lastOpenError = opened.error;
        g_lastOpenError.message = name + " (" + address + "): " + opened.error.message;
        return false;
    }
    if (probeOnly)
        return true;
    PortHandle = std::move(opened.port);
    g_openAddress = address;
    // A line setting the device refuses is not fatal: the printer may answer all the same. A
    // line that cannot be used at all (a server that hung up or takes nothing) is a failed open.
    const platform::PortError configured = PortHandle->configure(speed);
    Note("open " + address + " at " + std::to_string(speed) + " bit/s" +
         (configured ? " (line settings: " + configured.message + ")"
                     : ", 8N1, no flow control, DTR and RTS on"));
    if (configured.dead) {
        PortHandle.reset();
        g_lastOpenError = configured;
        g_lastOpenError.message = name + " (" + address + "): " + configured.message;
        return false;
    }
    StartReceiver();
    return true;
}

std::string OpenPortAddress() {
    return PortHandle ? g_openAddress : std::string();
}

struct PortSurvey::State {
    std::vector<std::string> names;
    std::vector<std::string> addresses;
    std::vector<std::size_t> probeOf; // names[i] is answered by probe probeOf[i]
    std::vector<platform::PortError> errors;
    std::vector<std::thread> probes;
};

PortSurvey::PortSurvey(const std::vector<std::string>& names) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.names = names;
    std::vector<std::string> distinct; // what each probe opens
    std::vector<std::string> devices;  // the same, symbolic links followed
    for (const std::string& name : names) {
        const std::string address = platform::ResolvePortName(name); // reads the environment
        s.addresses.push_back(address);
        // /dev/serial/by-id/... and /dev/ttyUSB0 are one device: one probe for both.
        std::string device = address;
        if (!address.empty() && address.front() == '/') {
            std::error_code ec;
            const auto real = std::filesystem::canonical(address, ec);
            if (!ec)
                device = real.string();
        }
        std::size_t probe = 0;
        while (probe < devices.size() && devices[probe] != device)
            ++probe;
        if (probe == devices.size()) {
            distinct.push_back(address);
            devices.push_back(device);
        }
        s.probeOf.push_back(probe);
    }
    s.errors.resize(distinct.size());
    s.probes.resize(distinct.size()); // stays empty (not joinable) for a name with no device
    for (std::size_t i = 0; i < distinct.size(); ++i) {
        if (distinct[i].empty())
            continue;
        // Each thread writes only its own slot; Wait reads it after the join.
        s.probes[i] = std::thread([&error = s.errors[i], address = distinct[i]] {
            error = platform::OpenSerialPort(address, true).error;
        });
    }
}

PortSurvey::~PortSurvey() {
    for (std::thread& probe : m_state->probes)
        if (probe.joinable())
            probe.join();
}

PortSurvey::Result PortSurvey::Wait(std::size_t index) {
    State& s = *m_state;
    const std::string& name = s.names.at(index);
    const std::string& address = s.addresses[index];
    if (address.empty())
        return {false, address, NoDeviceError(name)};
    std::thread& probe = s.probes[s.probeOf[index]];
    if (probe.joinable())
        probe.join();
    platform::PortError error = s.errors[s.probeOf[index]];
    if (error)
        error.message = name + " (" + address + "): " + error.message;
    return {!error, address, error};
}

platform::PortError NoDeviceError(const std::string& name) {
    return {0, name + ": no device (set ATUALIZA_" + name + " or attach a serial adapter)"};
}

platform::PortError LastPortError() {
    return g_lastOpenError;
}

void SetLinkTrace(LinkTrace* trace) {
    g_trace.store(trace);
    g_tracedModem.store(0xFFFFFFFFu);
}

bool ClosePort() {
    StopReceiver();
    if (PortHandle)
        Note("close " + g_openAddress);
    PortHandle.reset();
    return true;
}

bool SendFrame(const std::uint8_t* data, std::size_t length) {
    const bool ok = PortHandle && PortHandle->write(data, length);
    if (LinkTrace* trace = g_trace.load())
        trace->Sent(data, length, ok);
    return ok;
}

bool PurgePort() {
    const bool ok = PortHandle && PortHandle->purge();
    Note(ok ? "purge" : "purge failed");
    return ok;
}

bool PortEscape(std::uint32_t function) {
    if (!PortHandle)
        return false;
    switch (function) {
    case SETRTS:
        Note("RTS on");
        return PortHandle->setRts(true);
    case CLRRTS:
        Note("RTS off");
        return PortHandle->setRts(false);
    default:
        return false;
    }
}

std::uint32_t ReadModemStatus() {
    const std::uint32_t status = PortHandle ? PortHandle->modemStatus() : 0;
    // Polled ten times a second: only the changes are worth a line.
    if (g_trace.load() && g_tracedModem.exchange(status) != status)
        Note((status & MS_CTS_ON) != 0 ? "CTS on" : "CTS off");
    return status;
}

// --- receiver ------------------------------------------------------------------------------

SerialInThread::SerialInThread(platform::SerialPort& port) : m_port(port) {
    ReceiverRunning.store(1);
}

SerialInThread::~SerialInThread() {
    ReceiverRunning.store(0);
}

void SerialInThread::RequestStop() {
    m_stop.store(true);
    m_port.cancelRead(); // sticky: also stops a body that has not begun its first read yet
}

void SerialInThread::Deliver(const std::uint8_t* bytes, std::size_t n) {
    {
        std::lock_guard lock(g_mailbox);
        std::memcpy(ReaderChunk, bytes, n);
        ChunkLength = static_cast<std::uint32_t>(n);
        ChunkReady = 1; // a chunk still waiting is replaced: the latest wins
    }
    g_chunkArrived.notify_all();
}

void SerialInThread::Execute() {
    std::uint8_t readBuffer[kChunkMax];
    const int gapMs = static_cast<int>(kChunkGap.count());
    while (!m_stop.load()) {
        std::size_t got = 0;
        platform::ReadStatus status = m_port.read(readBuffer, kChunkMax, got, -1);
        if (status == platform::ReadStatus::Timeout)
            continue;
        if (status != platform::ReadStatus::Data)
            break;
        // A chunk runs from the first byte until it is full or the line pauses too long.
        std::size_t n = got;
        while (n < kChunkMax) {
            status = m_port.read(readBuffer + n, kChunkMax - n, got, gapMs);
            if (status != platform::ReadStatus::Data)
                break;
            n += got;
        }
        // Stopping, or the line went away: what the cut read received is not delivered.
        if (status == platform::ReadStatus::Cancelled || status == platform::ReadStatus::Closed)
            break;
        Deliver(readBuffer, n);
    }
    {
        // Wake a waiting ReceiveReply at once rather than let it wait out its limit.
        std::lock_guard lock(g_mailbox);
        ChunkReady = 1;
        Ended = true;
    }
    g_chunkArrived.notify_all();
}

bool StartReceiver() {
    auto receiver = std::make_unique<SerialInThread>(*PortHandle);
    {
        std::lock_guard lock(g_mailbox);
        g_receiver = receiver.get();
    }
    if (!receiver->Resume()) {
        std::lock_guard lock(g_mailbox);
        g_receiver = nullptr;
        return false; // the object is destroyed here; ReceiverRunning returns to 0
    }
    receiver.release();
    return true;
}

void StopReceiver() {
    if (ReceiverRunning.load() == 0)
        return;
    SerialInThread* receiver = nullptr;
    {
        std::lock_guard lock(g_mailbox);
        receiver = g_receiver;
    }
    if (!receiver)
        return;
    receiver->RequestStop();
    receiver->WaitFor();
    {
        std::lock_guard lock(g_mailbox);
        g_receiver = nullptr;
    }
    delete receiver;
}

// --- timed receive -------------------------------------------------------------------------

std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode) {
    if (!PortHandle)
        return 0;
    std::memset(buffer, 0, kReplyClearBytes);
    const auto limit = static_cast<std::uint32_t>(WaitLimit(mode).count());
    const std::uint32_t start = platform::GetTickCount();

    std::unique_lock lock(g_mailbox);
    for (;;) {
        // The chunk test comes before the time test: a chunk that came during the last wait
        // is still taken.
        if (g_receiver && g_receiver->ChunkReady) {
            g_receiver->ChunkReady = 0;
            if (g_receiver->Ended)
                break; // no reply: handing over the last chunk again could accept a lost block
            const std::uint32_t length = g_receiver->ChunkLength;
            std::memcpy(buffer, ReaderChunk, length);
            lock.unlock(); // the trace writes a file: not while the receiver may wait on us
            if (LinkTrace* trace = g_trace.load())
                trace->Received(buffer, length, mode);
            return static_cast<std::uint16_t>(length);
        }
        std::uint32_t waitMs = kUnlimitedSliceMs;
        if (mode != WaitUnlimited) {
            const std::uint32_t elapsed = platform::GetTickCount() - start;
            if (elapsed > limit)
                break;
            waitMs = limit - elapsed + 1;
        }
        platform::Clock().waitOn(g_chunkArrived, lock, waitMs);
    }
    lock.unlock();
    std::memset(buffer, kTimeoutFill, kTimeoutFillBytes);
    if (LinkTrace* trace = g_trace.load())
        trace->Received(buffer, 0, mode);
    return 0;
}

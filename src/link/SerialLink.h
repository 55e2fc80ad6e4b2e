// The serial link: the one open port, its receiver thread and the timed receive of replies.
//
// Threads and contracts, function by function:
//
//   OpenPort, ClosePort        GUI thread only, while no other thread uses the link (the
//                              detection thread is stopped first). PortHandle changes only here.
//   SendFrame, PurgePort,      the detection thread or the GUI thread (one at a time, the
//   PortEscape, ReadModemStatus  exchange lock keeps them apart); safe alongside the receiver.
//   ReceiveReply               same callers as SendFrame; never while ClosePort runs.
//   StartReceiver/StopReceiver called by OpenPort/ClosePort only.
//
// Failures are values: false, 0, or a 0-length reply. The OS detail of the last failed open is
// kept in LastPortError() for the one place that tells the operator.
#pragma once

#include "platform/Thread.h"
#include "ports/SerialPort.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

inline constexpr std::size_t kChunkMax = 1200;             // bytes one read delivers at most
inline constexpr std::chrono::milliseconds kChunkGap{150}; // a pause longer than this ends a chunk
inline constexpr std::size_t kReplyClearBytes = 1000; // bytes of the reply buffer cleared first
inline constexpr std::size_t kTimeoutFillBytes = 6;   // '9's written on a time-out
inline constexpr std::uint8_t kTimeoutFill = '9';

// Wait modes of ReceiveReply, with their limits.
enum WaitMode : int {
    WaitNormal = 0,    // 6000 ms
    WaitUnlimited = 1, // until a chunk comes
    WaitDrain = 2,     // 100 ms
    WaitProbe = 3,     // 2000 ms
};
inline constexpr std::chrono::milliseconds kWaitNormal{6000};
inline constexpr std::chrono::milliseconds kWaitDrain{100};
inline constexpr std::chrono::milliseconds kWaitProbe{2000};
// The limit of a timed wait mode. WaitUnlimited has none: callers test for it first.
inline constexpr std::chrono::milliseconds WaitLimit(WaitMode mode) {
    return mode == WaitDrain ? kWaitDrain : mode == WaitProbe ? kWaitProbe : kWaitNormal;
}

// Function codes of PortEscape.
inline constexpr std::uint32_t SETRTS = 3; // raise RTS
inline constexpr std::uint32_t CLRRTS = 4; // lower RTS

inline constexpr std::uint32_t MS_CTS_ON = platform::ModemCts; // CTS bit of ReadModemStatus

// The open port, or null when none is open. Written only by OpenPort/ClosePort.
extern std::unique_ptr<platform::SerialPort> PortHandle;

// Opens the port that `name` (COM1..COM8) resolves to. With `probeOnly` the device is opened and
// closed again at once, nothing configured. Otherwise the line is set to `speed` bit/s, 8N1, no
// flow control, DTR and RTS on, and the receiver started. Returns false if the device could not
// be opened (LastPortError() says why). A line setting the device refuses goes unnoticed, as the
// printer may still answer; a line that cannot be used at all (a network server that hung up
// or takes nothing within the set-up limit) makes the open fail. Called only while no port is
// open (it closes one left open all the same).
bool OpenPort(const std::string& name, std::uint32_t speed, bool probeOnly);

// As OpenPort, for the device `address` itself ("/dev/ttyUSB0", "rfc2217://host:port") without
// resolving `name` again; `name` only labels the error. A reopen uses it, so that a device list
// that changed since the first open cannot send the frames to another device.
bool OpenPortAt(const std::string& name, const std::string& address, std::uint32_t speed,
                bool probeOnly);

// The device address of the open port, as resolved when it was opened; "" when none is open.
std::string OpenPortAddress();

// Probes ports by name (COM1..COM8), all at once, each device on its own thread, so that slow
// or unreachable network ports cost the time of the slowest one, not of their sum. Names that
// resolve to the same address share one probe: probing one device twice at once would find it
// busy. GUI thread only; the probes themselves touch no state of the link.
class PortSurvey {
public:
    struct Result {
        bool opened = false;       // the probe opened the device
        std::string address;       // what the name resolved to; "" when it names no device
        platform::PortError error; // why the probe failed, with the name and address
    };

    explicit PortSurvey(const std::vector<std::string>& names); // starts every probe
    ~PortSurvey();                                              // waits for those still running
    PortSurvey(const PortSurvey&) = delete;
    PortSurvey& operator=(const PortSurvey&) = delete;

    // Waits for the probe of names[index] and returns its outcome.
    Result Wait(std::size_t index);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The failure of a port name (COM1..COM8) that leads to no device, with the way to give it one.
platform::PortError NoDeviceError(const std::string& name);

// Why the last OpenPort failed, with the port name and the OS error text.
platform::PortError LastPortError();

// Stops the receiver, then closes the port. Harmless when none is open. Always true.
bool ClosePort();

// Writes `length` bytes and returns once they have left. False if no port is open (nothing is
// written) or the write failed.
bool SendFrame(const std::uint8_t* data, std::size_t length);

// Discards what the driver holds in both directions; a chunk already delivered stays ready.
// False if no port is open or the call failed.
bool PurgePort();

// SETRTS or CLRRTS. False if no port is open, the code is unknown or the call failed.
bool PortEscape(std::uint32_t function);

// The modem status word (MS_CTS_ON while CTS is on); 0 when no port is open or it can't be read.
std::uint32_t ReadModemStatus();

// Waits for one chunk under `mode` and copies it to the start of `buffer`, which must hold at
// least kChunkMax bytes. Returns the chunk's length (1..1200), with bytes after it up to 999 zero.
// No port open: returns 0 at once and leaves `buffer` untouched. Time-out: returns 0 with six '9'
// in bytes 0-5 and zeros up to byte 999. A chunk delivered before the call is returned at once.
// After the receiver has ended by itself (the line is gone) the next call returns 0 at once with
// the time-out fill, and later calls wait out their limit.
std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode);

// --- trace -----------------------------------------------------------------------------------

// A record of what crosses the link, for a support technician. Each call comes on the thread
// that made the call it reports (the GUI or the detection thread), so an implementation must
// be thread-safe. It must not call back into the link.
class LinkTrace {
public:
    virtual ~LinkTrace() = default;
    virtual void Sent(const std::uint8_t* data, std::size_t length, bool ok) = 0;
    // A reply chunk; length 0 when none came within the wait's limit.
    virtual void Received(const std::uint8_t* data, std::size_t length, WaitMode mode) = 0;
    // Opens, closes, line settings, purges, RTS and CTS changes, in words.
    virtual void Note(const std::string& event) = 0;
};

// GUI thread, while no other thread uses the link. nullptr (the default) traces nothing.
void SetLinkTrace(LinkTrace* trace);

// --- receiver --------------------------------------------------------------------------------

// The receiver: keeps one read outstanding and puts each completed chunk in the mailbox.
class SerialInThread final : public platform::TThread {
public:
    explicit SerialInThread(platform::SerialPort& port);
    ~SerialInThread() override;

    // Any thread: asks the receiver to end. Never lost, even before the body first runs.
    void RequestStop();

    // Mailbox, guarded by the mailbox lock (see SerialLink.cpp).
    std::uint32_t ChunkLength = 0; // length of the chunk in ReaderChunk; 0 before the first
    std::uint32_t ChunkReady = 0;  // 1 while a chunk (or the end mark) waits to be taken
    bool Ended = false;            // the body has returned; the ready mark carries no chunk

protected:
    void Execute() override;

private:
    void Deliver(const std::uint8_t* bytes, std::size_t n);

    platform::SerialPort& m_port;
    std::atomic<bool> m_stop{false};
};

extern std::uint8_t ReaderChunk[kChunkMax]; // bytes of the last chunk delivered
extern std::atomic<int> ReceiverRunning;    // 1 while a receiver exists (running or ended)

// Creates and starts the receiver on PortHandle. False if its thread could not be created; the
// port then stays open without a receiver, and ReceiveReply waits out its limits.
bool StartReceiver();
// Stops the receiver and destroys it; returns once its thread has ended. Nothing if none exists.
void StopReceiver();

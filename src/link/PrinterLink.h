// The printer's line as detection and the update procedure see it: a small table of operations
// that the real serial link implements, and that a test implements with a scripted printer.
//
// Threads and contracts, operation by operation:
//
//   OpenPortAt, ReopenPort,    one thread while no other thread uses the link (the face's
//   ClosePort                  thread at start-up and on a port change; the update's thread
//                              for its reopen, once detection is stopped). A failed open hands
//                              back why, so no thread reads another's failure.
//   SendFrame, ReceiveReply,   one thread at a time: the detection thread or the update's
//   PurgePort, PortEscape,     thread, each under the session's exchange lock while the other
//   LineLost                   may use the line (detection's start and its attempts, the
//                              update's queries), so a purge or an RTS pulse never cuts into
//                              the other's exchange. Once detection is stopped, the update's
//                              thread alone.
//   ReadModemStatus            one thread at a time, also beside another thread's exchange:
//                              detection's CTS watch runs while the update queries the
//                              printer. It sends nothing and only reads the line's state (one
//                              system call on a local port, the last notification on a network
//                              port), so it changes nothing an exchange relies on.
//
// Failures are values: false, 0, or a 0-length reply. Nothing here prints, exits or throws.
#pragma once

#include "ports/SerialPort.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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

inline constexpr std::uint32_t MS_CTS_ON = ports::ModemCts; // CTS bit of ReadModemStatus

// What an open gives back: the line is open, or why it is not.
struct LinkOpenResult {
    bool opened = false;
    ports::PortError error; // why it failed, with the port's name, address and OS error text
    explicit operator bool() const { return opened; }
};

class PrinterLink {
public:
    virtual ~PrinterLink() = default;

    // Opens the device `address` ("/dev/ttyUSB0", "rfc2217://host:port") at `speed` bit/s, 8N1,
    // no flow control, DTR and RTS on, and starts receiving. `name` (COM1..COM8, or the address
    // as given) labels errors. Closes a port left open first. Not opened, with why, if the device
    // could not be opened or its line cannot be used at all; a line setting the device merely
    // refuses is not a failure, as the printer may still answer.
    virtual LinkOpenResult OpenPortAt(const std::string& name, const std::string& address,
                                      std::uint32_t speed) = 0;

    // Closes the port and opens the very device that was open again, at `speed`: resolving the
    // name anew could land on another device if the device list changed since. Not opened, with
    // why, if no port was open or the device cannot be opened now; the link is then closed.
    virtual LinkOpenResult ReopenPort(std::uint32_t speed) = 0;

    // Stops receiving, then closes the port. Harmless when none is open. Always true.
    virtual bool ClosePort() = 0;

    // Writes `length` bytes and returns once they have left. False if no port is open (nothing
    // is written) or the write failed, which includes a device that has not taken them within
    // the port's write limit (SerialPort::write): a line that stops draining ends the call in
    // seconds, never holds it.
    virtual bool SendFrame(const std::uint8_t* data, std::size_t length) = 0;

    // Waits for one chunk under `mode` and copies it to the start of `buffer`, which must hold at
    // least kChunkMax bytes. Returns the chunk's length (1..1200), bytes after it up to 999 zero.
    // No port open: returns 0 at once and leaves `buffer` untouched. Time-out: returns 0 with six
    // '9' in bytes 0-5 and zeros up to byte 999. A chunk delivered before the call is returned at
    // once. Once the line is gone the next call returns 0 at once with the time-out fill, and
    // later calls wait out their limit.
    virtual std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode) = 0;

    // The open port's line went away (the device vanished, the network serial server closed
    // the connection): nothing written from now on can reach the printer, and a frame written
    // just before may not have. False while the line holds, and when no port is open.
    virtual bool LineLost() = 0;

    // Discards what the driver holds in both directions; a chunk already delivered stays ready.
    // False if no port is open or the call failed.
    virtual bool PurgePort() = 0;

    // SETRTS or CLRRTS. False if no port is open, the code is unknown or the call failed.
    virtual bool PortEscape(std::uint32_t function) = 0;

    // The modem status word (MS_CTS_ON while CTS is on); 0 when no port is open or it can't be
    // read.
    virtual std::uint32_t ReadModemStatus() = 0;
};

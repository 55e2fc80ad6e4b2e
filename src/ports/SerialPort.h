// One serial port, whatever carries it: a local tty or a network serial server (RFC 2217).
//
// Threads. The thread that owns the link opens, configures and destroys a port while no other
// thread uses it. While it is open, exactly one receiver thread calls read(); write(), purge(),
// setRts() and modemStatus() may be called from one other thread at a time (the detection thread
// or the update's thread), concurrently with read(). cancelRead() may be called from any thread.
//
// Errors. Operations that can fail return false or a PortError; the OS detail (errno and its
// text) is kept for the one place that tells the operator. Nothing here prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct addrinfo;

namespace ports {

struct PortError {
    int errnum = 0;      // errno, or 0 when the failure has no OS error (e.g. bad address); on
                         // Windows the errno nearest to the system's error
    std::string message; // what failed and why, with strerror(errnum) when there is one (on
                         // Windows the system's text and code)
    bool dead = false;   // the line cannot be used: the open counts as failed
    explicit operator bool() const { return errnum != 0 || !message.empty(); }
};

enum class ReadStatus {
    Data,      // at least one byte was read; `got` holds the count
    Timeout,   // the time limit passed with no byte
    Cancelled, // cancelRead() was called (now or before)
    Closed,    // the line is gone: hang-up, EIO, connection lost. Every later read says so too.
};

inline constexpr std::uint32_t ModemCts = 0x0010; // CTS bit of modemStatus()

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // The thread that owns the link, once, before the receiver starts. Raw 8 data bits, no parity,
    // 1 stop bit, no flow control of any kind, DTR and RTS on, at `baud` bit/s. A failure is
    // reported but the port stays usable (the caller decides), unless the error says `dead`.
    virtual PortError configure(std::uint32_t baud) = 0;

    // Receiver thread only. Waits up to `timeoutMs` (negative: no limit) for data and reads what
    // is there, at most `cap` bytes. Never returns Data with got == 0.
    virtual ReadStatus read(std::uint8_t* buf, std::size_t cap, std::size_t& got,
                            int timeoutMs) = 0;

    // Any thread. Wakes a read() or write() in progress and makes every later read() return
    // Cancelled. It cannot be undone: a cancelled port is only good for closing.
    virtual void cancelRead() = 0;

    // Writes all `len` bytes and returns once they have left (or, over a network, have been
    // handed to it). False if the write failed, the line is gone, cancelRead() was called, or
    // the bytes have not left within their limit: a local port's is WriteLimit (their line time
    // at the speed in force plus kWriteMargin, ports/LineSpeeds.h), and what has not left by
    // then is discarded; a network port's is its own, after which the line counts as gone. So a
    // device that stops taking bytes never holds the caller longer than that.
    virtual bool write(const std::uint8_t* data, std::size_t len) = 0;

    // Discards what the driver (or the remote server) holds in both directions. Data already
    // read by read() is not affected.
    virtual bool purge() = 0;

    // Raises (true) or lowers (false) RTS.
    virtual bool setRts(bool on) = 0;

    // The modem status word, ModemCts set while CTS is on; 0 when it cannot be read.
    virtual std::uint32_t modemStatus() = 0;
};

struct OpenResult {
    std::unique_ptr<SerialPort> port; // null on failure and after a probe
    PortError error;
};

// The thread that owns the link. Opens the port that `address` names: a device path
// ("/dev/ttyUSB0", on Windows "COM3") or "rfc2217://host:port". The open is exclusive: it fails
// while another program (or another instance of this one) holds the device. With `probeOnly` the
// port is opened and closed again at once, not configured, and a success returns a null port with
// no error.
OpenResult OpenSerialPort(const std::string& address, bool probeOnly);

// The backends; OpenSerialPort picks one by the address. OpenTtyPort opens a tty here and a COM
// port on Windows (ports/Win32Port.cpp).
OpenResult OpenTtyPort(const std::string& path, bool probeOnly);
OpenResult OpenRfc2217Port(const std::string& hostPort, bool probeOnly);

// Tests only: replaces the name lookup of OpenRfc2217Port (nullptr restores getaddrinfo). Same
// arguments, result and duty as getaddrinfo: a list it returns is freed with freeaddrinfo. It
// runs on a thread of its own, which the open abandons when its time limit passes; the lookup
// then still ends by itself. Set it only while no port is being opened.
using AddressLookup = int (*)(const char* host, const char* service, const addrinfo* hints,
                              addrinfo** result);
void SetRfc2217AddressLookup(AddressLookup lookup);

} // namespace ports

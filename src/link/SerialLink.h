// The serial link: the one open port, its receiver thread and the timed receive of replies.
// It implements PrinterLink (see there for each operation's threads and failures) over the
// tty and RFC 2217 ports.
//
// Principles of operation. While a port is open, one receiver thread keeps one read
// outstanding and puts each completed chunk in a one-slot mailbox (the latest wins);
// ReceiveReply takes it under the mailbox lock, waiting on the clock seam so tests can run the
// waits in virtual time. Everything lives in the SerialLink object: two links never share state.
#pragma once

#include "link/PrinterLink.h"
#include "ports/SerialPort.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// --- trace -----------------------------------------------------------------------------------

// A record of what crosses the link, for a support technician. Each call comes on the thread
// that made the call it reports (the detection thread, the update's, the one that opens the
// link), so an implementation must be thread-safe. It must not call back into the link.
class LinkTrace {
public:
    virtual ~LinkTrace() = default;
    virtual void Sent(const std::uint8_t* data, std::size_t length, bool ok) = 0;
    // A reply chunk; length 0 when none came within the wait's limit.
    virtual void Received(const std::uint8_t* data, std::size_t length, WaitMode mode) = 0;
    // Opens, closes, line settings, purges, RTS and CTS changes, in words.
    virtual void Note(const std::string& event) = 0;
};

// --- the link ----------------------------------------------------------------------------------

class SerialLink final : public PrinterLink {
public:
    SerialLink();
    ~SerialLink() override; // closes the port
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Opens the port that `name` (COM1..COM8) resolves to, as OpenPortAt. With `probeOnly` the
    // device is opened and closed again at once, nothing configured, the link left as it was.
    LinkOpenResult OpenPort(const std::string& name, std::uint32_t speed, bool probeOnly);

    LinkOpenResult OpenPortAt(const std::string& name, const std::string& address,
                              std::uint32_t speed) override;
    LinkOpenResult ReopenPort(std::uint32_t speed) override;
    bool ClosePort() override;
    bool SendFrame(const std::uint8_t* data, std::size_t length) override;
    std::uint16_t ReceiveReply(std::uint8_t* buffer, WaitMode mode) override;
    bool LineLost() override;
    bool PurgePort() override;
    bool PortEscape(std::uint32_t function) override;
    std::uint32_t ReadModemStatus() override;

    // A port is open. The thread that opens and closes it.
    bool IsOpen() const { return m_port != nullptr; }
    // The device address of the open port, as resolved when it was opened; "" when none is open.
    std::string OpenPortAddress() const;
    // A receiver exists (running, or ended by itself with the line gone).
    bool ReceiverRunning() const;

    // While no other thread uses the link. nullptr (the default) traces nothing.
    void SetLinkTrace(LinkTrace* trace);

    // Takes `port`, already configured, as the open port and starts receiving on it: for a
    // backend of a test's own. The thread that opens and closes the link.
    bool AdoptPort(std::unique_ptr<ports::SerialPort> port, const std::string& name);

    // Called by the opens and ClosePort; the thread that opens and closes the link.
    // Creates and starts the receiver on the open port. False if its thread could not be
    // created; the port then stays open without one, and ReceiveReply waits out its limits.
    bool StartReceiver();
    // Stops the receiver and destroys it; returns once its thread has ended.
    void StopReceiver();

private:
    struct Receiving; // the receiver thread and its mailbox (SerialLink.cpp)

    void Note(const std::string& event);
    // Why an open failed, labelled with the port's name and address.
    static LinkOpenResult Failed(const std::string& name, const std::string& address,
                                 ports::PortError error);

    std::unique_ptr<ports::SerialPort> m_port; // the open port, or null
    std::string m_openName;                    // the name it was opened under
    std::string m_openAddress;                 // what that name resolved to
    std::unique_ptr<Receiving> m_receiving;    // always there; its receiver only while open
    std::atomic<LinkTrace*> m_trace{nullptr};
    std::atomic<std::uint32_t> m_tracedModem{0xFFFFFFFFu}; // last modem status the trace noted
};

// One printer session: the line to one printer and the requests the tool makes over it, one
// operation per request. Detection, the update procedure and the command line all talk to the
// printer through it; two sessions share nothing, so a face may hold as many as it has printers.
//
// Threads. The session is created and destroyed by its face while no other thread uses it. The
// requests are made by the detection thread and by the update's thread (the command line's main
// thread, for its speed query): each may wait seconds for its reply, so never by a thread that
// must stay responsive. Every request holds the exchange lock for its whole exchange (its frame,
// the pause before the reply if it has one, the reply's wait), so two threads' frames and
// replies never cross. A thread that needs several requests with no other thread's between them
// holds the lock across them (TakeExchangeLock): the requests take it again within.
//
// Failures. A request returns what its reply means, never the reply area. A reply that does not
// come within its wait is a value: NoReply, timedOut, or an empty optional; so is a closed port,
// which makes every wait end at once.
#pragma once

#include "link/PrinterLink.h"
#include "protocol/Frames.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

class PrinterSession {
public:
    explicit PrinterSession(PrinterLink& link) : m_link(link) {}
    PrinterSession(const PrinterSession&) = delete;
    PrinterSession& operator=(const PrinterSession&) = delete;

    // The line itself, for what is no request: opening, purging, RTS and CTS.
    PrinterLink& Link() { return m_link; }

    // Holds the exchange lock until it goes out of scope or is unlocked, on the thread that took
    // it. The requests below may be made while holding it.
    class ExchangeLock {
    public:
        explicit ExchangeLock(PrinterSession& session);
        ~ExchangeLock() { unlock(); }
        ExchangeLock(const ExchangeLock&) = delete;
        ExchangeLock& operator=(const ExchangeLock&) = delete;
        void unlock();

    private:
        PrinterSession* m_session;
    };
    // For requests that no other thread's may come between.
    [[nodiscard]] ExchangeLock TakeExchangeLock() { return ExchangeLock(*this); }
    // How many exchanges have begun so far; a thread's outermost hold of the lock is one. Frames
    // sent under one count belong to one exchange.
    std::uint32_t ExchangesBegun() const { return m_exchanges.load(); }

    // What one identification found, copied as one.
    struct Identification {
        std::array<std::uint8_t, kVersionLength> version{};
        std::array<std::uint8_t, kIdentityLength> identity{};
    };
    // Any thread; waits for an exchange in progress. All zero until detection remembers one.
    Identification Snapshot();
    // Detection's, only from a whole answer: what Snapshot() returns from now on.
    void Remember(const Identification& printer);

    // Identify command, reply within WaitProbe. NotSent: the frame did not leave (no port, a
    // failed write) and nothing was waited for. Supported: bytes 1-5 of the reply are the model
    // code.
    enum class IdentifyReply { NotSent, NoReply, OtherPrinter, Supported };
    IdentifyReply Identify();

    // What to do when a query's frame does not leave: give up at once, or wait for a reply all
    // the same (a frame cut short may still draw one, and a chunk already in is still read).
    enum class IfNotSent { GiveUp, Listen };

    // Version query, reply within WaitNormal. `printer` only when the reply holds a version of
    // the printer's form (ReplyHoldsVersion; byte 0 is not judged), with the identity beside it.
    struct VersionReply {
        bool answered = false; // a reply came; false also when given up on a frame not sent
        std::optional<Identification> printer;
    };
    VersionReply Version(IfNotSent ifNotSent);

    // Speed query, reply within WaitNormal: the transfer speed the reply asks for; empty when none
    // came.
    std::optional<std::uint32_t> Speed();

    // The transfer's frames: each waits for its reply within WaitNormal, after `pause` if given,
    // also when the frame did not leave. `kind` is ClassifyReply of the reply area.
    struct FrameReply {
        ReplyClass kind = ReplyClass::NoReply;
        bool timedOut = true; // no reply came
        bool lineHeld = true; // written, and the line still there when the wait ended
    };
    FrameReply UpdateMode(const std::array<std::uint8_t, kIdentityLength>& identity);
    FrameReply Header(std::uint16_t blockCount, std::uint16_t imageSum,
                      std::chrono::milliseconds pause);
    // `data`: the block's kBlockDataLength image bytes.
    FrameReply Block(std::uint16_t index, const std::uint8_t* data,
                     std::chrono::milliseconds pause);
    // The end frame: a printer may stay silent after it, which says nothing only while the line
    // holds. `lineHeld` is false when it could not be written, or the line went before a reply.
    FrameReply End();

    // No request: waits WaitDrain for a chunk nobody asked for and drops it. True when one came.
    bool DrainChunk();

private:
    // The frame's first `length` bytes in CommandBuffer out, `pause`, then the reply into
    // ReplyBuffer: its length, 0 on a time-out; empty when the frame did not leave and
    // `ifNotSent` gives up. `sent`, if given, learns whether the frame left. The caller holds
    // the exchange lock.
    std::optional<std::uint16_t> Exchange(std::size_t length, WaitMode wait, IfNotSent ifNotSent,
                                          std::chrono::milliseconds pause = {},
                                          bool* sent = nullptr);
    FrameReply Judge(std::uint16_t length) const;

    PrinterLink& m_link;
    std::recursive_mutex m_exchange;
    int m_holds = 0; // nested holds of m_exchange by its owner; guarded by it
    std::atomic<std::uint32_t> m_exchanges{0};

    // Touched only under the exchange lock.
    std::uint8_t CommandBuffer[kBufferSize] = {};
    std::uint8_t ReplyBuffer[kBufferSize] = {};
    std::uint8_t DetectedVersion[kVersionLength + 1] = {}; // the last byte is never written: 0
    std::uint8_t PrinterIdentity[kIdentityLength] = {};
};

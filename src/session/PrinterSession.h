// One printer session: the line to one printer and everything an exchange with it passes
// through. Detection and the update procedure both take the session; two sessions share
// nothing, so a face may hold as many as it has printers.
//
// Threads. The session is created and destroyed by its face while no other thread uses it.
// CommandBuffer and ReplyBuffer belong to whoever holds the exchange lock for one whole
// exchange (detection's identification, the update's queries) or, once detection is stopped,
// to the update procedure alone. DetectedVersion and PrinterIdentity are written under the
// exchange lock by detection, only from a whole answer; Snapshot() reads them as one.
#pragma once

#include "link/PrinterLink.h"
#include "protocol/Frames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class PrinterSession {
public:
    explicit PrinterSession(PrinterLink& link) : m_link(link) {}
    PrinterSession(const PrinterSession&) = delete;
    PrinterSession& operator=(const PrinterSession&) = delete;

    PrinterLink& Link() { return m_link; }

    // Held for one whole exchange with the printer over CommandBuffer/ReplyBuffer.
    [[nodiscard]] std::unique_lock<std::mutex> TakeExchangeLock() {
        std::unique_lock lock(m_exchange);
        m_exchanges.fetch_add(1);
        return lock;
    }
    // How many exchanges have begun so far: frames sent under one count belong to one exchange.
    std::uint32_t ExchangesBegun() const { return m_exchanges.load(); }

    // What one identification found, copied as one.
    struct Identification {
        std::array<std::uint8_t, kVersionLength> version{};
        std::array<std::uint8_t, kIdentityLength> identity{};
    };
    // Takes the exchange lock: call it while not holding it.
    Identification Snapshot() {
        auto exchange = TakeExchangeLock();
        Identification id;
        std::copy(DetectedVersion, DetectedVersion + kVersionLength, id.version.begin());
        std::copy(PrinterIdentity, PrinterIdentity + kIdentityLength, id.identity.begin());
        return id;
    }

    std::uint8_t CommandBuffer[kBufferSize] = {};
    std::uint8_t ReplyBuffer[kBufferSize] = {};
    std::uint8_t DetectedVersion[kVersionLength + 1] = {}; // the last byte is never written: 0
    std::uint8_t PrinterIdentity[kIdentityLength] = {};

    // A supported printer has answered. Written only by the detection thread; read by the
    // face's status timer.
    std::atomic<bool> PrinterIdentified{false};

private:
    PrinterLink& m_link;
    std::mutex m_exchange;
    std::atomic<std::uint32_t> m_exchanges{0};
};

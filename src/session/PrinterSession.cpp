/*
 * Runs each printer request as one locked exchange: a frame is built in CommandBuffer, Exchange
 * sends it and reads the answer into ReplyBuffer, and the request turns that answer into a value
 * before the lock goes. The requests share both buffers, so nothing may read them once the lock is
 * released. The lock is recursive, which lets a caller hold it across several requests. The
 * remembered version and identity are copied in and out under the same lock, so they stay a pair.
 */
#include "session/PrinterSession.h"

#include "platform/Clock.h"

#include <algorithm>

PrinterSession::ExchangeLock::ExchangeLock(PrinterSession& session) : m_session(&session) {
    session.m_exchange.lock();
    // Only the step from 0 to 1 begins an exchange: a thread that takes the lock and then makes
    // two requests raises the count by one, not three.
    if (session.m_holds++ == 0)
        session.m_exchanges.fetch_add(1);
}

void PrinterSession::ExchangeLock::unlock() {
    if (!m_session)
        return;
    // Must come before the mutex is released, since m_holds belongs to whichever thread owns it.
    --m_session->m_holds;
    m_session->m_exchange.unlock();
    // Marks the lock as given back, so the destructor does nothing after an early unlock().
    m_session = nullptr;
}

PrinterSession::Identification PrinterSession::Snapshot() {
    ExchangeLock exchange(*this);
    Identification id;
    std::copy(DetectedVersion, DetectedVersion + kVersionLength, id.version.begin());
    std::copy(PrinterIdentity, PrinterIdentity + kIdentityLength, id.identity.begin());
    return id;
}

void PrinterSession::Remember(const Identification& printer) {
    ExchangeLock exchange(*this);
    std::copy(printer.version.begin(), printer.version.end(), DetectedVersion);
    std::copy(printer.identity.begin(), printer.identity.end(), PrinterIdentity);
}

// An empty result means the frame did not leave and the caller gave up; 0 means a wait ended
// without a reply. `sent` is filled in before either return, so it is valid in both cases.
std::optional<std::uint16_t> PrinterSession::Exchange(std::size_t length, WaitMode wait,
                                                      IfNotSent ifNotSent,
                                                      std::chrono::milliseconds pause, bool* sent) {
    const bool written = m_link.SendFrame(CommandBuffer, length);
    if (sent)
        *sent = written;
    if (!written && ifNotSent == IfNotSent::GiveUp)
        return std::nullopt;
    if (pause.count() > 0)
        platform::Sleep(pause);
    return m_link.ReceiveReply(ReplyBuffer, wait);
}

// Reads ReplyBuffer as the last exchange left it, so call it under the same hold of the lock.
// lineHeld keeps its default of true; End() alone replaces it.
PrinterSession::FrameReply PrinterSession::Judge(std::uint16_t length) const {
    return {ClassifyReply(ReplyBuffer, length), length == 0};
}

PrinterSession::IdentifyReply PrinterSession::Identify() {
    ExchangeLock exchange(*this);
    // GiveUp keeps a frame that never left (empty) apart from a silent printer (0), which the two
    // checks below report differently.
    const std::optional<std::uint16_t> length =
        Exchange(BuildIdentifyCommand(CommandBuffer), WaitProbe, IfNotSent::GiveUp);
    if (!length)
        return IdentifyReply::NotSent;
    if (*length == 0)
        return IdentifyReply::NoReply;
    return ModelCodeMatches(ReplyBuffer) ? IdentifyReply::Supported : IdentifyReply::OtherPrinter;
}

PrinterSession::VersionReply PrinterSession::Version(IfNotSent ifNotSent) {
    ExchangeLock exchange(*this);
    const std::optional<std::uint16_t> length =
        Exchange(BuildVersionQuery(CommandBuffer), WaitNormal, ifNotSent);
    VersionReply reply;
    // Folds an unsent frame and a time-out into the same "not answered".
    reply.answered = length.value_or(0) != 0;
    // Without a reply the area holds the time-out fill, which must never pass for a version.
    if (reply.answered && ReplyHoldsVersion(ReplyBuffer, *length)) {
        Identification printer;
        CopyVersionReply(ReplyBuffer, printer.version.data(), printer.identity.data());
        reply.printer = printer;
    }
    return reply;
}

std::optional<std::uint32_t> PrinterSession::Speed() {
    ExchangeLock exchange(*this);
    // With Listen the result is never empty, so 0 here means that the wait brought nothing.
    if (Exchange(BuildSpeedQuery(CommandBuffer), WaitNormal, IfNotSent::Listen).value_or(0) == 0)
        return std::nullopt;
    return TransferSpeed(ReplyBuffer);
}

PrinterSession::FrameReply
PrinterSession::UpdateMode(const std::array<std::uint8_t, kIdentityLength>& identity) {
    ExchangeLock exchange(*this);
    const std::size_t length = BuildUpdateModeCommand(CommandBuffer, identity.data());
    return Judge(Exchange(length, WaitNormal, IfNotSent::Listen).value_or(0));
}

PrinterSession::FrameReply PrinterSession::Header(std::uint16_t blockCount, std::uint16_t imageSum,
                                                  std::chrono::milliseconds pause) {
    ExchangeLock exchange(*this);
    const std::size_t length = BuildHeaderFrame(CommandBuffer, blockCount, imageSum);
    return Judge(Exchange(length, WaitNormal, IfNotSent::Listen, pause).value_or(0));
}

PrinterSession::FrameReply PrinterSession::Block(std::uint16_t index, const std::uint8_t* data,
                                                 std::chrono::milliseconds pause) {
    ExchangeLock exchange(*this);
    const std::size_t length = BuildBlockFrame(CommandBuffer, index, data);
    return Judge(Exchange(length, WaitNormal, IfNotSent::Listen, pause).value_or(0));
}

PrinterSession::FrameReply PrinterSession::End() {
    ExchangeLock exchange(*this);
    bool sent = false;
    // The empty pause skips the sleep. A reply that came settles lineHeld by itself; the line is
    // asked about only after silence.
    FrameReply reply =
        Judge(Exchange(BuildEndFrame(CommandBuffer), WaitNormal, IfNotSent::Listen, {}, &sent)
                  .value_or(0));
    // A network serial server takes a write after its peer has gone; only the line that is
    // still there after the wait tells that silence is the printer's own.
    reply.lineHeld = sent && (!reply.timedOut || !m_link.LineLost());
    return reply;
}

// Takes the lock so that it cannot swallow the reply to another thread's request. The chunk
// overwrites ReplyBuffer.
bool PrinterSession::DrainChunk() {
    ExchangeLock exchange(*this);
    return m_link.ReceiveReply(ReplyBuffer, WaitDrain) != 0;
}

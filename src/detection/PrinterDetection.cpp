#include "detection/PrinterDetection.h"

#include "platform/Clock.h"

namespace {

// A deadline that passes once `limit` has gone by, to the tick, as the printer's pauses were
// always counted: a Deadline passes only once more than its limit has, so one tick short.
platform::Deadline Within(std::chrono::milliseconds limit) {
    return platform::Deadline::After(limit - std::chrono::milliseconds(1));
}

// Drains whatever the printer is still sending, but gives up when asked to stop or when the
// line keeps chattering, so a stop never waits for a noisy line.
void DrainLine(PrinterSession& session, const platform::TThread* owner) {
    platform::Sleep(kDrainPause);
    const auto limit = Within(kDrainLimit);
    while (session.DrainChunk()) {
        if ((owner && owner->Terminated()) || limit.passed())
            break;
    }
}

} // namespace

const char* DetectionEventName(DetectionEvent::Kind kind) {
    switch (kind) {
    case DetectionEvent::Kind::CtsOff:
        return "cts-off";
    case DetectionEvent::Kind::CtsChanged:
        return "cts-changed";
    case DetectionEvent::Kind::Settling:
        return "settling";
    case DetectionEvent::Kind::Found:
        return "found";
    case DetectionEvent::Kind::AttemptFailed:
        return "attempt-failed";
    case DetectionEvent::Kind::GaveUp:
        return "gave-up";
    }
    return "?";
}

bool ProbePrinter(PrinterSession& session, std::int32_t failures, const platform::TThread* owner) {
    using Reply = PrinterSession::IdentifyReply;
    // One hold for the whole attempt: the update's queries never come between its requests.
    auto exchange = session.TakeExchangeLock();
    session.Link().PurgePort();
    const Reply first = session.Identify();
    if (first == Reply::NotSent)
        return false;
    if (first == Reply::NoReply && failures != 0) {
        DrainLine(session, owner);
        return false;
    }
    // The first answer is not judged: it may be a stale chunk. The second one is.
    if (session.Identify() != Reply::Supported)
        return false;
    // No version without its reply: the time-out fill would be shown, compared with the image's
    // version and sent back as identity. A reply that holds no version (noise, a lone ACK) is a
    // failed attempt too.
    const PrinterSession::VersionReply version = session.Version(PrinterSession::IfNotSent::GiveUp);
    if (!version.printer)
        return false;
    session.Remember(*version.printer);
    return true;
}

void ThreadTestaImpr::Report(DetectionEvent event) {
    m_sink.DetectionReport(event);
}

bool ThreadTestaImpr::CtsOn() {
    // No exchange lock: reading CTS may run beside the update's queries (link/PrinterLink.h).
    return (m_session.Link().ReadModemStatus() & MS_CTS_ON) != 0;
}

void ThreadTestaImpr::Execute() {
    using Kind = DetectionEvent::Kind;
    PrinterLink& link = m_session.Link();
    CtsSeen = false;
    std::int32_t failures = 0;
    {
        // The purge and the RTS pulse would cut into a query of the update's in progress.
        auto exchange = m_session.TakeExchangeLock();
        link.PurgePort();
        link.PortEscape(CLRRTS);
        link.PortEscape(SETRTS);
    }
    platform::Sleep(kDetectStartPause);

    while (!Terminated()) {
        if (!CtsOn()) {
            CtsSeen = false;
            Report({Kind::CtsOff});
            WaitForCtsChange();
            continue;
        }
        if (!CtsSeen) {
            Report({Kind::Settling, true});
            const auto settled = Within(kSettleTime);
            while (!settled.passed())
                platform::Sleep(kSettlePoll);
        }
        CtsSeen = true;
        platform::Sleep(kProbeDelay);

        if (ProbePrinter(m_session, failures, this)) {
            failures = 0;
            const PrinterSession::Identification id = m_session.Snapshot();
            Report({Kind::Found, true, 0, id.version, id.identity});
            WaitForCtsChange();
            continue;
        }
        ++failures;
        Report({Kind::AttemptFailed, true, failures});
        if (failures <= kMaxRetries)
            continue;
        Report({Kind::GaveUp, true, failures});
        WaitForCtsChange();
    }
}

void ThreadTestaImpr::WaitForCtsChange() {
    const bool before = CtsOn();
    bool now = before;
    for (;;) {
        now = CtsOn();
        if (Terminated())
            return;
        platform::Sleep(kCtsPoll);
        if (now != before)
            break;
    }
    Report({DetectionEvent::Kind::CtsChanged, now});
    platform::Sleep(kCtsPoll);
}

void PrinterDetection::StartDetection() {
    std::lock_guard lock(m_lock);
    if (m_thread)
        return;
    m_thread = std::make_unique<ThreadTestaImpr>(m_session, m_sink);
    m_thread->Resume();
}

void PrinterDetection::StopDetection() {
    std::unique_ptr<ThreadTestaImpr> thread;
    {
        std::lock_guard lock(m_lock);
        thread = std::move(m_thread);
    }
    if (!thread)
        return;
    thread->Terminate();
    thread->WaitFor();
}

bool PrinterDetection::DetectionRunning() const {
    std::lock_guard lock(m_lock);
    return m_thread != nullptr;
}

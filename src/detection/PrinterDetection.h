// Printer detection: a background thread that watches CTS, identifies the printer on one
// session's line and reports what happened, as data, to whoever shows it.
//
// Threads. A PrinterDetection is created, started, stopped and destroyed by the thread that owns
// the link (the window's line keeper, the command line's main thread). StopDetection may also be
// called by another thread that is about to take the line (the update procedure's), never by the
// detection thread. Reports are handed to the sink on the detection thread, in the order they
// happen; the sink passes them to its face's thread and must not wait for it. The session's
// exchange lock keeps the identification exchange apart from the update procedure's queries.
#pragma once

#include "platform/Thread.h"
#include "session/PrinterSession.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

inline constexpr std::chrono::milliseconds kDetectStartPause{200}; // after the RTS pulse
inline constexpr std::chrono::milliseconds kSettleTime{1300};      // printer powering up
inline constexpr std::chrono::milliseconds kSettlePoll{100};       // tick test while settling
inline constexpr std::chrono::milliseconds kProbeDelay{500};       // before every attempt
inline constexpr std::chrono::milliseconds kCtsPoll{100};          // CTS watch interval
inline constexpr std::chrono::milliseconds kDrainPause{500};       // before draining the line
inline constexpr std::chrono::milliseconds kDrainLimit{3000};      // a chattering line is cut off
inline constexpr std::int32_t kMaxRetries = 5; // attempts 0..5 in a row, then give up

// What detection saw, in the order it saw it.
struct DetectionEvent {
    enum class Kind {
        CtsOff,        // CTS is off: the printer is off or unplugged (at start and after a change)
        CtsChanged,    // the watch saw CTS change; `cts` is the new state
        Settling,      // CTS is on: the printer is given time to power up before the attempts
        Found,         // a supported printer answered: `version` and `identity` are its answer
        AttemptFailed, // an identification attempt got no or a wrong answer; `failures` so far
        GaveUp,        // six attempts in a row failed: nothing more until CTS changes
    };
    Kind kind;
    bool cts = false;
    std::int32_t failures = 0;
    std::array<std::uint8_t, kVersionLength> version{};
    std::array<std::uint8_t, kIdentityLength> identity{};
};
const char* DetectionEventName(DetectionEvent::Kind kind);

class DetectionSink {
public:
    virtual ~DetectionSink() = default;
    // On the detection thread. Hands the event on and returns: it must not wait for the face
    // (whose thread may be stopping this detection at that moment).
    virtual void DetectionReport(const DetectionEvent& event) = 0;
};

// The identification exchange, on the session's line and under one hold of its exchange lock:
// two identify commands (the first answer is not judged), then the version query. True when the
// supported printer answered all three; then the session's Snapshot() holds its answer. A
// version reply that does not come, or holds no version, makes the attempt fail.
// `failures` is the number of failed attempts before this one; `owner`, if given, is the
// detection thread, whose stop request cuts a drain short.
bool ProbePrinter(PrinterSession& session, std::int32_t failures = 0,
                  const platform::TThread* owner = nullptr);

class ThreadTestaImpr final : public platform::TThread {
public:
    ThreadTestaImpr(PrinterSession& session, DetectionSink& sink)
        : m_session(session), m_sink(sink) {}

protected:
    void Execute() override;

private:
    void WaitForCtsChange();
    bool CtsOn();
    void Report(DetectionEvent event);

    PrinterSession& m_session;
    DetectionSink& m_sink;
    bool CtsSeen = false; // CTS was found on and the settle was done
};

class PrinterDetection {
public:
    PrinterDetection(PrinterSession& session, DetectionSink& sink)
        : m_session(session), m_sink(sink) {}
    ~PrinterDetection() { StopDetection(); }
    PrinterDetection(const PrinterDetection&) = delete;
    PrinterDetection& operator=(const PrinterDetection&) = delete;

    // The thread that owns the link. Creates and starts the detection thread; only when none
    // exists.
    void StartDetection();
    // Tells the detection thread to stop, waits for it (its settle and reply waits included) and
    // frees it. Nothing when none exists.
    void StopDetection();
    // The detection thread exists.
    bool DetectionRunning() const;

private:
    PrinterSession& m_session;
    DetectionSink& m_sink;
    mutable std::mutex m_lock; // guards m_thread: the update's thread may stop it
    std::unique_ptr<ThreadTestaImpr> m_thread;
};

// Refusing the stops a user or a desktop may send (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows
// Ctrl-C, Ctrl-Break and the console's close) while cutting the program short would leave a
// printer half written; and, for the same time, the terminal's pauses (Ctrl-Z, a background
// read or write: SIGTSTP, SIGTTIN, SIGTTOU), which would hold the transfer as long as nobody
// resumes it. Windows has no pauses.
//
// Signal dispositions belong to the whole process: one StopRefusal at a time. Create and
// destroy it on one thread; the handler it installs only hands one fixed line to the stderr
// writer (platform/LineWriter.h), so a stalled terminal never holds the thread it lands on.
#pragma once

#include "platform/Texts.h"

#include <functional>
#include <memory>

namespace platform {

class StopRefusal {
public:
    // From here on each of those stops writes a line to stderr and is otherwise ignored; a
    // system call it interrupts is restarted, so a write in progress is not cut short. The
    // pauses are ignored silently.
    StopRefusal();
    // Puts back the dispositions that were there before.
    ~StopRefusal();
    StopRefusal(const StopRefusal&) = delete;
    StopRefusal& operator=(const StopRefusal&) = delete;

private:
    struct Before; // what was there, to put back
    std::unique_ptr<Before> m_before;
};

// A stop that came by another way than a signal or the console: on Windows, the fleet's parent
// passing one on to a worker, which has no console. Any thread. Refused as the others while a
// StopRefusal lives; otherwise it ends the process as an unhandled stop does (SIGTERM; on
// Windows STATUS_CONTROL_C_EXIT, as for a Ctrl-C). The check and the end are one step, so a
// refusal being set up never lets it through.
void StopFromOutside();

// Runs `create` with the stops (SIGINT, SIGTERM, SIGHUP, SIGQUIT) blocked on the calling thread,
// then gives the thread its mask back. A thread created within starts with them blocked and keeps
// them so. Every thread the program starts on a system with signals is created this way
// (StartThread, platform/Thread.h): a stop then only ever comes to the main thread, so what the
// main thread blocks around a change (the table of children, which the handler of PassStopsOn
// reads) holds the handler off entirely.
// Windows has no signals: it only runs `create`.
void WithStopsBlocked(const std::function<void()>& create);

// At the very start of the program, on the main thread. POSIX: records the dispositions of the
// stops the program was started with, which every child starts with (a stop started ignored, as
// under nohup, stays ignored). Windows: installs the one console handler, which asks, in this
// order, the refusal (StopRefusal), the passing on (PassStopsOn) and the end of the run; and, in
// a child of this program, watches the stops its parent passes on (StopFromOutside).
void TakeStops();

// Main thread. From here on the stops sent to this process (SIGINT, SIGTERM and SIGHUP; on
// Windows Ctrl-C, Ctrl-Break and the console's close) are passed on to every child
// (platform/ChildProcess.h) instead of ending it, so that it stays to collect every child's end;
// a stop it was started ignoring stays ignored. A terminal's quit (SIGQUIT) reaches the children
// by itself and is ignored here.
void PassStopsOn();
// A stop came, or StopChildren was called: children not yet started stay so.
bool StopRequested();
// Main thread: a stop decided here, passed on as SIGTERM (Windows: as the others).
void StopChildren();

// The line said for each stop refused, in the run's language. StopRefusal asks for it before it
// takes the stops, so that a handler only reads what is already decided.
inline std::string_view StopRefusedText() {
    return TextForm(RunLanguage(), Text::StopRefused);
}

} // namespace platform

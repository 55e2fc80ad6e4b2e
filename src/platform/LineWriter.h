// Text for stdout and stderr, written by a thread of its own, so that a stalled terminal (Ctrl-S,
// a frozen ssh session) or a pipe nobody reads never holds up the thread that talks to the
// printer: a frame or a pause must never wait for a terminal.
//
// Threads: Write, Redraw, Flush and Error from any thread. Each writer starts its thread on the
// first line and keeps it for the life of the process; the writers are never destroyed, so no
// exit path can tear one down under a thread that still writes.
//
// Nothing is dropped but a redraw (a progress bar) that a newer redraw replaces while both wait.
// Writes that fail are not retried; the first failure is kept (Error).
#pragma once

#include <chrono>
#include <string>

namespace platform {

class LineWriter {
public:
    // Queues `text` to be written as it is.
    virtual void Write(std::string text) = 0;
    // Queues `text` as a redraw: it replaces a redraw queued earlier that is still waiting.
    virtual void Redraw(std::string text) = 0;
    // Waits until everything queued so far has been written or has failed, for at most `limit`.
    // Returns true when nothing is left waiting.
    virtual bool Flush(std::chrono::milliseconds limit) = 0;
    // The errno of the first write that failed, 0 while every one went out.
    virtual int Error() const = 0;

protected:
    ~LineWriter() = default;
};

// The process's two writers.
LineWriter& StdoutLines();
LineWriter& StderrLines();

// Long enough for any terminal that is still read; the wait is only ever at the end of a run.
inline constexpr std::chrono::milliseconds kFlushForever{std::chrono::hours(24 * 365)};

// How long a program about to end waits for its last lines: a terminal that stays stalled must
// not keep it.
inline constexpr std::chrono::milliseconds kLastWordsLimit{5000};

// One line on stderr ("\n" added), through StderrLines().
void SayOnStderr(const std::string& line);

// Async-signal-safe: has `text` (a string literal, alive for ever) written on stderr by the
// writer's thread. A signal handler calls this instead of writing itself, so that the thread the
// signal lands on (maybe the printer's) never blocks on the terminal. At most a few are kept.
void SayOnStderrFromSignal(const char* text, std::size_t length);

} // namespace platform

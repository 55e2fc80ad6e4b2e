// What the line writers (platform/LineWriter) need of the system, apart from the queue they
// share: the wake-up of a writer's thread, which a stop handler must be able to give too, and
// the plain write of a stop's line when there is no thread to hand it to.
//
// POSIX (LineWakeup.cpp): a non-blocking pipe, since a signal handler may only write(). Windows
// (LineWakeupWin32.cpp): the console's stop handler runs on a thread of its own, so a condition
// variable does.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

class LineWakeup {
public:
    // On failure valid() is false: the writer then writes every line itself, at once.
    LineWakeup();
    ~LineWakeup();
    LineWakeup(const LineWakeup&) = delete;
    LineWakeup& operator=(const LineWakeup&) = delete;

    bool valid() const noexcept;

    // Any thread, also a signal handler: the next Wait() returns, or the one in progress does.
    void Wake() noexcept;

    // The writer's thread: returns once Wake() was called since the last return. False when
    // waiting no longer works, and the thread is to end.
    bool Wait();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Async-signal-safe: `text` on `fd` at once, from a stop handler that has no thread to hand it
// to. One try: whatever fails is lost.
void WriteFromSignal(int fd, const char* text, std::size_t length) noexcept;

} // namespace platform

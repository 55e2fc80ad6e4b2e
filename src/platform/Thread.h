// A worker thread with the life cycle the program's threads rely on: created suspended, started
// with Resume, asked to stop with Terminate (a flag the body tests) and awaited with WaitFor.
//
// A worker never waits for a face's thread: it hands values over and goes on (the window: queued
// calls, run on its thread in the order they were made; the command line: a locked mailbox and a
// wake-up). So a face's thread may wait for a worker without either waiting for the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// Starts `body` on a new thread that never takes a stop signal (WithStopsBlocked,
// platform/Signals.h). Every thread of the code that runs where there are signals, a TThread's
// too, is started this way, so the stops only ever come to the main thread. Throws
// std::system_error as std::thread does.
std::thread StartThread(std::function<void()> body);

class TThread {
public:
    // The thread is always created suspended: a derived class is not complete until its own
    // constructor has returned, so its body must not start before. Call Resume() to start it.
    TThread();
    // Delete a thread object only once its body has returned (WaitFor first): by the time this
    // destructor runs, a derived class's members are already gone. As a last resort it still
    // terminates and awaits a running body, which is safe only if the body uses no derived state.
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts the body on a new thread; a second call does nothing. Returns false if the thread
    // could not be created (the body then never runs, and WaitFor returns at once).
    bool Resume();

    // Any thread: asks the body to stop. The body decides when to look (Terminated()).
    void Terminate() { m_terminated.store(true, std::memory_order_release); }
    bool Terminated() const { return m_terminated.load(std::memory_order_acquire); }

    // Waits until the body has returned (at once if it never started). Must not be called from
    // the thread itself.
    void WaitFor();

    // True once the body has returned (or the thread could not be started).
    bool Finished() const;

    // Set before Resume: the object deletes itself when the body returns. Such an object must
    // then not be awaited or deleted by anyone else.
    bool FreeOnTerminate = false;

protected:
    // The thread body; runs once on the new thread.
    virtual void Execute() = 0;

private:
    void run();

    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_ended;
    bool m_started = false;
    bool m_finished = false;
};

} // namespace platform

// A worker thread with the life cycle the program's threads rely on: created suspended, started
// with Resume, asked to stop with Terminate (a flag the body tests), awaited with WaitFor, and
// able to run a function on the GUI thread with Synchronize.
//
// The GUI thread is the one that called SetMainThread. Requests from Synchronize are served
// there by CheckSynchronize, which the GUI event loop runs whenever the wake-up hook fires
// (modal dialogs included, since they run the event loop), and which WaitFor runs itself while
// it waits on the GUI thread: otherwise a thread blocked in Synchronize and the GUI thread
// blocked in WaitFor would wait for each other for ever.
//
// Process-wide state: the queue of Synchronize requests and the GUI thread's id. There is one
// GUI thread per process, so there is one queue; it lives in Thread.cpp and nowhere else.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// Records the calling thread as the GUI thread. Call once, at start-up, before any TThread.
void SetMainThread();
bool IsMainThread();

// Called (from any thread) whenever a Synchronize request is queued. The GUI layer installs a
// hook that makes its event loop call CheckSynchronize soon. Install before any TThread runs.
void SetSyncWakeup(std::function<void()> wake);

// GUI thread only: runs every queued Synchronize request, in order. Returns true if any ran.
bool CheckSynchronize();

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

    // Waits until the body has returned (at once if it never started). On the GUI thread it
    // serves Synchronize requests while it waits. Must not be called from the thread itself.
    void WaitFor();

    // True once the body has returned (or the thread could not be started).
    bool Finished() const;

    // Set before Resume: the object deletes itself when the body returns. Such an object must
    // then not be awaited or deleted by anyone else.
    bool FreeOnTerminate = false;

protected:
    // The thread body; runs once on the new thread.
    virtual void Execute() = 0;

    // Runs `fn` on the GUI thread and returns when it has run there. Called on the GUI thread
    // itself, runs `fn` at once. An exception thrown by `fn` is rethrown here.
    static void Synchronize(const std::function<void()>& fn);

private:
    void run();

    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    mutable std::mutex m_mutex;
    bool m_started = false;
    bool m_finished = false;
};

} // namespace platform

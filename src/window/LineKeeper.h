// The thread that owns the window's line. Opening a port, closing it and stopping detection all
// wait on the printer or the network (detection's settle and reply waits, a connect), so the
// window hands them here as jobs and hears back through queued calls: its own thread never
// waits on the printer.
//
// Threads. The window's thread creates the keeper, posts jobs and destroys it. Jobs run one at a
// time on the keeper's thread, in the order they were posted; the serial link, the session's
// line and detection's start and stop are touched by jobs only (and by the update's thread,
// which takes the line while no job runs: the window posts none while an update runs).
#pragma once

#include "platform/Thread.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class LineKeeper final : public platform::TThread {
public:
    LineKeeper();           // the thread runs from here on
    ~LineKeeper() override; // runs every job still queued, then ends the thread

    // Any thread: queues `job` behind those already queued.
    void Post(std::function<void()> job);
    // Any thread but the keeper's: waits until every job posted so far has run.
    void Drain();

protected:
    void Execute() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false; // a job runs now
    bool m_ending = false;
    bool m_inline = false; // the thread could not be started: Post runs the job itself
};

/*
 * Runs posted jobs one at a time on a thread of its own, in the order they came. Post appends to
 * the queue and wakes Execute, which takes a job out under the mutex but runs it with the mutex
 * free, so posting never waits for a job. Drain waits on the same condition variable.
 */
#include "window/LineKeeper.h"

#include "platform/LineWriter.h"
#include "platform/Texts.h"

#include <exception>
#include <utility>

LineKeeper::LineKeeper() {
    // Without its own thread the jobs still run, on the caller's: slower to answer, never lost.
    m_inline = !Resume();
}

LineKeeper::~LineKeeper() {
    {
        std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    WaitFor();
}

void LineKeeper::Post(std::function<void()> job) {
    if (m_inline) {
        job();
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_changed.notify_all();
}

void LineKeeper::Drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
}

void LineKeeper::Execute() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_ending; });
        if (m_jobs.empty())
            return; // ending, and nothing left to do
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Set under the same lock as the pop: otherwise Drain could see an empty queue and return
        // while this job still runs.
        m_busy = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            platform::SayOnStderr(std::string("atualiza: ") + e.what());
        } catch (...) {
            platform::SayOnStderr(platform::Say(platform::Text::WindowLineJobFailed));
        }
        lock.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}

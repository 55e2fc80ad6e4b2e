// The line writers on Windows. The same contract as on POSIX; the writer's thread waits on a
// condition variable instead of a pipe, since the stop handler (platform/Signals) runs on a
// thread of its own here and may take a lock.
#include "platform/LineWriter.h"

#include "platform/WriteAll.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr int kSignalLinesPerWake = 4; // a storm of stops is said a few times, not thousands

class ThreadedWriter final : public LineWriter {
public:
    explicit ThreadedWriter(int fd) : m_fd(fd) {
        // Started in the body, not in the initializer list: Run() uses members declared further
        // down, which are all initialized by now.
        try {
            std::thread([this] { Run(); }).detach();
            m_threaded = true;
        } catch (const std::system_error&) {
            // no thread: every line is written at once
        }
    }

    void Write(std::string text) override { Queue(std::move(text), false); }
    void Redraw(std::string text) override { Queue(std::move(text), true); }

    bool Flush(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_mutex);
        // Lines queued after this point do not prolong the wait. With 5 accepted and 3 done, it
        // ends when m_done reaches 5, even if a sixth has come in meanwhile.
        const std::uint64_t target = m_queued;
        return m_doneCv.wait_for(lock, limit, [&] { return m_done >= target; });
    }

    int Error() const override { return m_error.load(); }

    void FromSignal(const char* text, std::size_t length) {
        if (!m_threaded) {
            (void)WriteAll(m_fd, {text, length});
            return;
        }
        // Text and length go in before the count, so that the writer thread finds them once it
        // sees a count above 0.
        m_signalText.store(text);
        m_signalLength.store(length);
        {
            // The wait in Run() tests the count under this mutex; raised without it, the count
            // could change between that test and the sleep, and the notify would be lost.
            std::lock_guard lock(m_mutex);
            ++m_signalCount;
        }
        m_wakeCv.notify_one();
    }

private:
    struct Item {
        std::string text;
        bool redraw = false;
    };

    void Queue(std::string text, bool redraw) {
        if (!m_threaded) {
            Keep(WriteAll(m_fd, text));
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            // Only the last item may be replaced: a plain line queued after a redraw keeps both,
            // in their order. The replaced item is still in the queue and already counted, so
            // neither a new count nor a notify is needed.
            if (redraw && !m_queue.empty() && m_queue.back().redraw) {
                m_queue.back().text = std::move(text); // the older picture is out of date
                return;
            }
            m_queue.push_back({std::move(text), redraw});
            ++m_queued;
        }
        m_wakeCv.notify_one();
    }

    void Keep(int errnum) {
        // The exchange succeeds only while m_error is 0: after failures 5 and then 9, Error()
        // still gives 5.
        int none = 0;
        if (errnum != 0)
            m_error.compare_exchange_strong(none, errnum);
    }

    void Run() {
        for (;;) {
            int said = 0;
            {
                std::unique_lock lock(m_mutex);
                m_wakeCv.wait(lock, [&] { return !m_queue.empty() || m_signalCount > 0; });
                // Takes all stops at once and starts again from 0. Of 10 stops, 4 lines are
                // written and the other 6 are dropped; they go out ahead of the queued lines, and
                // neither Flush() nor Error() takes account of them.
                said = std::exchange(m_signalCount, 0);
            }
            for (int i = 0; i < said && i < kSignalLinesPerWake; ++i)
                (void)WriteAll(m_fd, {m_signalText.load(), m_signalLength.load()});
            for (;;) {
                std::string text;
                {
                    // Held only to take one item, never during WriteAll(), so that a stalled
                    // terminal does not block threads that queue lines.
                    std::lock_guard lock(m_mutex);
                    if (m_queue.empty())
                        break;
                    text = std::move(m_queue.front().text);
                    m_queue.pop_front();
                }
                // The error is kept before the line counts as done, so that Error() called after a
                // successful Flush() knows of it.
                Keep(WriteAll(m_fd, text));
                {
                    std::lock_guard lock(m_mutex);
                    ++m_done;
                }
                m_doneCv.notify_all();
            }
        }
    }

    const int m_fd;
    bool m_threaded = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_wakeCv;
    std::condition_variable m_doneCv;
    std::deque<Item> m_queue;
    std::uint64_t m_queued = 0; // lines accepted (a replaced redraw is not counted again)
    std::uint64_t m_done = 0;   // lines written or failed
    // Guarded by m_mutex, unlike the atomics below.
    int m_signalCount = 0;
    std::atomic<int> m_error{0};
    std::atomic<const char*> m_signalText{nullptr};
    std::atomic<std::size_t> m_signalLength{0};
};

// Null until the first StderrLines(). The stop handler reads this instead of calling
// StderrLines(), so a stop never creates the writer or waits for its initialization.
std::atomic<ThreadedWriter*> g_stderr{nullptr};

ThreadedWriter& Made(int fd) {
    return *new ThreadedWriter(fd);
}

} // namespace

LineWriter& StdoutLines() {
    static ThreadedWriter& writer = Made(1);
    return writer;
}

LineWriter& StderrLines() {
    static ThreadedWriter& writer = []() -> ThreadedWriter& {
        ThreadedWriter& made = Made(2);
        g_stderr.store(&made);
        return made;
    }();
    return writer;
}

void SayOnStderr(const std::string& line) {
    StderrLines().Write(line + "\n");
}

void SayOnStderrFromSignal(const char* text, std::size_t length) {
    if (ThreadedWriter* writer = g_stderr.load())
        writer->FromSignal(text, length);
    else
        (void)WriteAll(2, {text, length});
}

} // namespace platform

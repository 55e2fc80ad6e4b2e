#include "platform/LineWriter.h"

#include "platform/LineWakeup.h"
#include "platform/Thread.h"
#include "platform/WriteAll.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

constexpr int kSignalLinesPerWake = 4; // a storm of stops is said a few times, not thousands
constexpr int kStdoutFd = 1;
constexpr int kStderrFd = 2;

class ThreadedWriter final : public LineWriter {
public:
    explicit ThreadedWriter(int fd) : m_fd(fd) {
        if (!m_wakeup.valid())
            return; // no thread: every line is written at once, on the caller's thread
        try {
            StartThread([this] { Run(); }).detach();
            m_threaded = true;
        } catch (const std::system_error&) {
            // no thread: every line is written at once
        }
    }

    void Write(std::string text) override { Queue(std::move(text), false); }
    void Redraw(std::string text) override { Queue(std::move(text), true); }

    bool Flush(std::chrono::milliseconds limit) override {
        std::unique_lock lock(m_mutex);
        const std::uint64_t target = m_queued;
        return m_doneCv.wait_for(lock, limit, [&] { return m_done >= target; });
    }

    int Error() const override { return m_error.load(); }

    // Async-signal-safe: only atomics and the wake-up.
    void FromSignal(const char* text, std::size_t length) {
        if (!m_threaded) {
            WriteFromSignal(m_fd, text, length); // no writer thread to hand it to
            return;
        }
        m_signalText.store(text);
        m_signalLength.store(length);
        m_signalCount.fetch_add(1);
        m_wakeup.Wake();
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
            if (redraw && !m_queue.empty() && m_queue.back().redraw) {
                m_queue.back().text = std::move(text); // the older picture is out of date
                return;
            }
            m_queue.push_back({std::move(text), redraw});
            ++m_queued;
        }
        m_wakeup.Wake();
    }

    void Keep(int errnum) {
        int none = 0;
        if (errnum != 0)
            m_error.compare_exchange_strong(none, errnum);
    }

    void Run() {
        for (;;) {
            if (!m_wakeup.Wait())
                return;
            const int said = m_signalCount.exchange(0);
            for (int i = 0; i < said && i < kSignalLinesPerWake; ++i)
                (void)WriteAll(m_fd, {m_signalText.load(), m_signalLength.load()});
            for (;;) {
                std::string text;
                {
                    std::lock_guard lock(m_mutex);
                    if (m_queue.empty())
                        break;
                    text = std::move(m_queue.front().text);
                    m_queue.pop_front();
                }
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
    LineWakeup m_wakeup; // the writer thread's
    bool m_threaded = false;
    mutable std::mutex m_mutex;
    std::condition_variable m_doneCv;
    std::deque<Item> m_queue;
    std::uint64_t m_queued = 0; // lines accepted (a replaced redraw is not counted again)
    std::uint64_t m_done = 0;   // lines written or failed
    std::atomic<int> m_error{0};
    std::atomic<const char*> m_signalText{nullptr};
    std::atomic<std::size_t> m_signalLength{0};
    std::atomic<int> m_signalCount{0};
};

// Made on first use and never destroyed: a writer outlives every thread that may write.
std::atomic<ThreadedWriter*> g_stderr{nullptr};

ThreadedWriter& Made(int fd) {
    return *new ThreadedWriter(fd);
}

} // namespace

LineWriter& StdoutLines() {
    static ThreadedWriter& writer = Made(kStdoutFd);
    return writer;
}

LineWriter& StderrLines() {
    static ThreadedWriter& writer = []() -> ThreadedWriter& {
        ThreadedWriter& made = Made(kStderrFd);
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
        WriteFromSignal(kStderrFd, text, length);
}

} // namespace platform

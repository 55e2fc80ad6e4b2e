#include "cli/FleetWorkers.h"

#include "platform/Signals.h"

#include <utility>

std::string StartWorker(Worker& w, const std::vector<std::string>& args) {
    std::string failure;
    w.start = std::chrono::steady_clock::now();
    w.process = platform::ChildProcess::Start({args, {}}, failure);
    return w.process ? std::string() : failure;
}

void ReadWorkersToTheEnd(std::vector<Worker>& workers, WorkerLines& lines,
                         std::chrono::milliseconds wakeEvery) {
    // Hands each child's bytes to its worker.
    class ToWorkers final : public platform::ChildOutput {
    public:
        ToWorkers(std::vector<Worker>& workers, WorkerLines& lines)
            : m_workers(workers), m_lines(lines) {}
        void Bytes(std::size_t child, platform::ChildStream stream,
                   std::string_view bytes) override {
            TakeOutput(m_workers[child], stream == platform::ChildStream::Out, bytes, m_lines);
        }
        void Ended(std::size_t child) override {
            m_workers[child].stop = std::chrono::steady_clock::now();
        }
        void Waited() override { m_lines.Waited(m_workers); }

    private:
        std::vector<Worker>& m_workers;
        WorkerLines& m_lines;
    };
    std::vector<platform::ChildProcess*> children;
    for (Worker& w : workers)
        children.push_back(&*w.process);
    ToWorkers output(workers, lines);
    platform::ReadChildrenToTheEnd(children, output, wakeEvery);
    for (Worker& w : workers) {
        const platform::ChildEnd end = w.process->Reap();
        w.maxRssKb = end.maxRssKb;
        w.end.exit = end.exit;
        w.end.endedBy = end.endedBy;
        w.end.endedByStop = end.endedByStop;
        w.end.stopped = platform::StopRequested();
    }
}

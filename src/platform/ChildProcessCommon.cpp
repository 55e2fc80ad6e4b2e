// What both ChildProcess twins share: reading the children to their end over the twins' waits,
// and the end of each child's streams.
#include "platform/ChildProcess.h"
#include "platform/ChildTwin.h"
#include "platform/StopTable.h"

namespace platform {

// Runs as the owning pointer lets go of a child, so dropping one not yet reaped can block until it
// exits.
void ChildProcess::Drop::operator()(Impl* impl) const {
    child_twin::Free(impl);
}

ChildEnd ChildProcess::Reap() {
    return child_twin::Reap(*m_impl);
}

bool RoomForChild() {
    return stops::Room();
}

void ReadChildrenToTheEnd(const std::vector<ChildProcess*>& children, ChildOutput& output,
                          std::chrono::milliseconds wakeEvery) {
    constexpr int kStreams = 2; // stdout and stderr
    // Two children start at {2, 2} here and 4 in all; the loop ends with the fourth empty chunk.
    std::vector<int> open(children.size(), kStreams);
    std::size_t openInAll = children.size() * kStreams;
    child_streams::Waiter waiter(children);
    while (openInAll > 0) {
        for (const child_streams::Chunk& chunk : waiter.Next(wakeEvery)) {
            if (!chunk.bytes.empty()) {
                output.Bytes(chunk.child, chunk.stream, chunk.bytes);
                continue;
            }
            // Each stream must report its end exactly once: a repeated one would end the loop
            // while another stream was still unread.
            --openInAll;
            if (--open[chunk.child] == 0)
                output.Ended(chunk.child); // its streams end as it exits
        }
        // Reached after empty waits too, so `output` gets a turn about every `wakeEvery` even
        // while all children are silent.
        output.Waited();
    }
}

ChildRun RunToTheEnd(ChildProcess& child) {
    class Collect final : public ChildOutput {
    public:
        explicit Collect(ChildRun& run) : m_run(run) {}
        void Bytes(std::size_t, ChildStream stream, std::string_view bytes) override {
            (stream == ChildStream::Out ? m_run.out : m_run.err) += bytes;
        }
        void Ended(std::size_t) override {}
        void Waited() override {}

    private:
        ChildRun& m_run;
    };
    ChildRun run;
    Collect collect(run);
    ReadChildrenToTheEnd({&child}, collect, std::chrono::milliseconds(1000));
    // Only after the reading: Reap closes the streams, and output still in them would be lost.
    run.end = child.Reap();
    return run;
}

} // namespace platform

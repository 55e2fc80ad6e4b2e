// platform/'s own: what each ChildProcess twin gives the common part (ChildProcessCommon.cpp):
// a child's end and its freeing, and the waits on the children's streams. The common part keeps
// the count of open streams and tells each child's end; the twins only wait, read and reap.
#pragma once

#include "platform/ChildProcess.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace platform::child_twin {

// Closes its streams and waits for its end.
ChildEnd Reap(ChildProcess::Impl& impl);
// A child not yet reaped is reaped first.
void Free(ChildProcess::Impl* impl);

} // namespace platform::child_twin

namespace platform::child_streams {

// What one wait brought from one stream: bytes, or (empty) the stream's end.
struct Chunk {
    std::size_t child; // index in the vector the waiter was made for
    ChildStream stream;
    std::string bytes;
};

// Waits on every stream of `children` while it lives; each stream ends once (a chunk with no
// bytes), after which it is closed and never waited on again.
class Waiter {
public:
    explicit Waiter(const std::vector<ChildProcess*>& children);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    // What came within `wait` at the most; empty when nothing did.
    std::vector<Chunk> Next(std::chrono::milliseconds wait);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace platform::child_streams

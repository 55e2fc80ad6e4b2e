// A child process: started with exactly what it is handed, its stdout and stderr read to their
// end, and its end reaped as an exit code or what ended it. The fleet's workers are such
// children, started from the running program as held at start-up (HoldOwnProgram), never by a
// name looked up again: an upgrade that replaces the file, or a file of the same name in the
// current folder, changes nothing.
//
// Two twins: POSIX (fork, execveat, pipes, wait4) and Windows (CreateProcessW with its handle
// list, pipes read by threads of their own, the words quoted for the C runtime's parser).
//
// Stops: a child started while the stops are passed on (PassStopsOn, platform/Signals.h) is
// given each one from the moment it exists until it is reaped.
//
// Threads: the main thread starts, reads and reaps children. Nothing here is shared with another
// thread except the table of children the stop handler reads (platform/Signals.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

namespace child_streams {
class Waiter;
}

// At the very start of the program: holds the running program to start children from. Without
// it (no /proc) no child of the program itself can start; OwnProgramHeld then says why.
void HoldOwnProgram();
// Whether the program is held; if not, `why` says what failed, with the system's words.
bool OwnProgramHeld(std::string& why);

// What a child gets of its parent, and nothing more: stdin from the null device, stdout and
// stderr on pipes of their own that the parent reads. No other descriptor or handle goes with
// it, whatever the parent's caller left inheritable; its environment is the parent's.
struct ChildStart {
    // Its words; words[0] is the name it sees as its own. Quoted for the target system.
    std::vector<std::string> words;
    // The program it runs: a path, or empty for this very program as held at start-up.
    std::string program;
};

// How a child ended, as its parent saw it.
struct ChildEnd {
    // Its exit code when it ended by itself; empty when something ended it (a signal, an
    // exception Windows caught, a stop), which `endedBy` names in the run's language: "sinal 9",
    // "0xC0000005".
    std::optional<int> exit;
    std::string endedBy;
    bool endedByStop = false; // what ended it is one of the stops passed on
    long maxRssKb = 0;        // its peak memory
};

enum class ChildStream { Out, Err };

// Whether one more child can start: the table of children the stops are passed on to has room.
bool RoomForChild();

class ChildProcess {
public:
    // Starts one as `start` says. Returns it, or nothing with `failure` in the system's words
    // (also when a stop passed on came first: then StopRequested() is true).
    static std::optional<ChildProcess> Start(const ChildStart& start, std::string& failure);

    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child never reaped is waited for here, once its streams are closed.
    ~ChildProcess() = default;

    // Once both its streams are read to the end (ReadChildrenToTheEnd): waits for its end.
    ChildEnd Reap();

    struct Impl; // the twin's own

private:
    friend class child_streams::Waiter;
    // The twin's: closes the streams of a child not yet reaped, reaps it, and frees it.
    struct Drop {
        void operator()(Impl* impl) const;
    };
    explicit ChildProcess(std::unique_ptr<Impl, Drop> impl) : m_impl(std::move(impl)) {}
    std::unique_ptr<Impl, Drop> m_impl;
};

// What children write, as ReadChildrenToTheEnd hands it over on the calling thread. `child` is
// an index in the vector it was given.
class ChildOutput {
public:
    virtual ~ChildOutput() = default;
    virtual void Bytes(std::size_t child, ChildStream stream, std::string_view bytes) = 0;
    // Both of its streams ended (it is ending, or closed them).
    virtual void Ended(std::size_t child) = 0;
    // After each wait, whether or not anything came.
    virtual void Waited() = 0;
};

// Reads every child's stdout and stderr until all are closed, waiting at most `wakeEvery` at a
// time. Reading is whole: a child is never held by a full pipe of the stream not being read.
void ReadChildrenToTheEnd(const std::vector<ChildProcess*>& children, ChildOutput& output,
                          std::chrono::milliseconds wakeEvery);

// One child's streams to their end, then its end: what a single child wrote and how it ended.
struct ChildRun {
    std::string out;
    std::string err;
    ChildEnd end;
};
ChildRun RunToTheEnd(ChildProcess& child);

} // namespace platform

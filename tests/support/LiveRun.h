// A program started for a test that takes things away from it while it runs: its stdout and
// stderr go to pipes, or to a pseudo-terminal that is its controlling terminal, and a thread of
// the test reads them until the test takes a reader away (the program's next write there then
// fails). The test can type on the terminal (keys, XOFF, XON) and signal the program by its pid.
// The program runs in a process group (on a terminal, a session) of its own, dies with the test
// whatever ends the test, and is always reaped.
#pragma once

#include "ChildRun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

enum class Streams {
    Pipes,    // stdout and stderr on two pipes; stdin /dev/null
    Terminal, // stdin, stdout and stderr on one pseudo-terminal, 80x24
};

struct ExitStatus {
    bool ended = false; // false: still running at the limit (it was killed then)
    int code = -1;      // its exit code when it exited by itself
    int signal = 0;     // the signal that ended it, 0 when it exited
};

class LiveRun {
public:
    // `env` is applied to this process's environment for the program.
    LiveRun(const std::string& program, const std::vector<std::string>& args, const ChildEnv& env,
            Streams streams);
    // Kills what still runs (its group too) and reaps it.
    ~LiveRun();
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;

    bool ok() const { return m_pid > 0; }
    const std::string& error() const { return m_error; }
    pid_t pid() const { return m_pid; }

    // What came so far: stdout (on a terminal, all the screen got) and stderr (empty on one).
    std::string out() const;
    std::string err() const;
    // Waits up to `limit` for `text` in out() or err().
    bool waitForText(const std::string& text, std::chrono::milliseconds limit) const;

    // The reader of stdout (stderr) goes away: it stops reading and closes its end of the pipe.
    // No-op on a terminal.
    void closeOutReader();
    void closeErrReader();
    // Writes `bytes` on the terminal as typed keys. False on pipes or when it cannot be written.
    bool type(const std::string& bytes);

    // True while it has not ended (it is reaped once it has).
    bool running();
    // Waits up to `limit` for it to end, then for its output to be read to the end. At the limit
    // it and its group are killed and `ended` is false.
    ExitStatus wait(std::chrono::milliseconds limit);

private:
    enum Stream { kOut = 0, kErr = 1 };
    void read();
    void closeReader(Stream stream);
    bool reap(bool block);

    pid_t m_pid = -1;
    std::string m_error;
    int m_fds[2] = {-1, -1}; // read ends; on a terminal both are the master
    bool m_terminal = false;
    int m_wake[2] = {-1, -1};
    ExitStatus m_status;
    bool m_reaped = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_text[2];
    bool m_open[2] = {false, false};       // still read
    bool m_closeAsked[2] = {false, false}; // the test took the reader away
    bool m_stop = false;
    std::thread m_reader;
};

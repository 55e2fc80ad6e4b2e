// Runs a program to its end for a test: arguments, extra environment, stdin from /dev/null,
// stdout and stderr captured, a time limit after which it is killed. Always reaped.
#pragma once

#include "ChildEnv.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct ChildResult {
    int exitCode = -1; // -1 when it was killed or died by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

// What a caller may leave a program to start with, beyond its environment.
struct ChildSetup {
    ChildEnv env;                    // MakeChildEnv() and the caller's own names
    std::string stdoutPath;          // stdout goes to this file (e.g. /dev/full), not captured
    std::vector<int> closedFds;      // closed at exec, as a careless caller leaves them
    std::vector<int> ignoredSignals; // ignored at exec, as nohup leaves SIGHUP
    std::string workDir;             // its working folder; "" for ours
};

// A program started and left running, so that a test can signal it while it runs. In its own
// process group, so that a kill on a time-out reaches what it started too. Always reaped.
class RunningChild {
public:
    RunningChild(const std::string& program, const std::vector<std::string>& args,
                 const ChildSetup& setup = {});
    ~RunningChild();
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    pid_t pid() const { return m_pid; }
    // Reads its output until it ends, or until `limit` has passed since it started (then it
    // and its group are killed).
    ChildResult finish(std::chrono::milliseconds limit);

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_reaped = false;
    std::chrono::steady_clock::time_point m_start;
};

// The processes whose parent is `parent` right now.
std::vector<pid_t> ChildrenOf(pid_t parent);

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildEnv& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

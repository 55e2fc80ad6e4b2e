// Runs a program to its end for a test: arguments, extra environment, stdin from /dev/null,
// stdout and stderr captured, a time limit after which it is killed. Always reaped.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

struct ChildResult {
    int exitCode = -1; // -1 when it was killed or died by a signal
    bool timedOut = false;
    std::string out;
    std::string err;
    std::chrono::milliseconds took{0};
};

struct ChildEnv {
    std::vector<std::pair<std::string, std::string>> set; // name, value
    std::vector<std::string> unset;
};

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const ChildEnv& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(120));

// The lines of `text`, without their line breaks.
std::vector<std::string> Lines(const std::string& text);

// What the command line shows: lines for a person (a progress bar on a terminal, a plain line
// every 10 % elsewhere), or one JSON object per line for a script (--json).
//
// JSON events: cli/Events.h. Every line goes to stdout through WriteStdout, so that a result that
// could not be written is noticed at the end of the run, and so that a stalled terminal or a
// full pipe never holds up the thread that talks to the printer.
#pragma once

#include "cli/Events.h"
#include "update/UpdateProcedure.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

class Output {
public:
    // `port` labels the JSON events, so that the lines of several printers can be told apart.
    Output(bool json, bool terminal, std::string port)
        : m_json(json), m_terminal(terminal), m_port(std::move(port)) {}

    void Note(const std::string& text); // a person only
    void Hint(const std::string& text); // a person only, on stderr
    void Detected(const DetectedEvent& d);
    // A box as a line ("Caption: text"); `answer` for a Yes/No box answered without asking.
    void Box(const UpdateMessage& message, std::optional<bool> answer);
    // Asks a Yes/No box on the terminal; No when stdin ends.
    bool Ask(const UpdateMessage& message);
    void Waiting();
    void BeginProgress(std::uint32_t total);
    void Progress(std::uint32_t done, std::uint32_t total);
    void EndProgress();
    // Stamps the run's time on `r` and writes it.
    void Result(ResultEvent r);

private:
    void EndBar();
    void Print(const std::string& line); // one line on stdout, flushed

    bool m_json;
    bool m_terminal;
    std::string m_port;
    bool m_barOpen = false; // a progress bar awaits its line break
    int m_lastTenth = -1;   // last 10 % step printed
    std::uint32_t m_total = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_blocksStart = m_start;
};

// Hands `text` to stdout's writer thread (platform/LineWriter.h): the caller never waits for the
// terminal or the pipe. The first write that fails is kept: StdoutWriteError().
void WriteStdout(const std::string& text);
// Waits, at most `limit`, until everything handed over has been written (or has failed).
bool FlushStdout(std::chrono::milliseconds limit);
// The errno of the first write to stdout that failed, 0 while every one went out.
int StdoutWriteError();
// Text from the printer made safe for a terminal: control characters become '?'.
std::string Printable(const std::string& text);

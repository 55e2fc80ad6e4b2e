/*
 * Writes what a run has to say, as JSON or as text, through one shared stdout writer, and reads
 * the user's answer to a question. The event methods choose the form by m_json and hand a finished
 * line to Print, which first closes an open progress bar. Progress is reported as BeginProgress,
 * then Progress calls, then EndProgress; the first sets the clock, the total and the last tenth
 * that the others rely on. m_barOpen records that a bar was drawn and its line not yet ended.
 */
#include "cli/Output.h"

#include "platform/LineWriter.h"
#include "platform/Texts.h"

#include <cstdio>
#include <iostream>

namespace {

using platform::Say;
using platform::Text;

constexpr int kBarWidth = 30; // characters of the terminal bar

// Rounds to the nearest second, so 59.6 becomes 1:00 and 125.4 becomes 2:05. Minutes run on past
// 59: an hour is 60:00.
std::string Clock(double seconds) {
    const long s = static_cast<long>(seconds + 0.5);
    char text[48];
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

void WriteStdout(const std::string& text) {
    platform::StdoutLines().Write(text);
}

bool FlushStdout(std::chrono::milliseconds limit) {
    return platform::StdoutLines().Flush(limit);
}

int StdoutWriteError() {
    return platform::StdoutLines().Error();
}

// Works byte by byte, so an ESC shows as '?' and the terminal does not act on it. Bytes from 0x80
// up are kept, which leaves UTF-8 text whole.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

void Output::Print(const std::string& line) {
    EndBar();
    WriteStdout(line + "\n");
}

// The bar has no newline of its own, so text written without this call would run on from its end.
void Output::EndBar() {
    if (m_barOpen) {
        WriteStdout("\n");
        m_barOpen = false;
    }
}

void Output::Note(const std::string& text) {
    if (!m_json)
        Print(text);
}

void Output::Hint(const std::string& text) {
    if (!m_json)
        platform::SayOnStderr("atualiza: " + text);
}

void Output::Detected(const DetectedEvent& d) {
    if (m_json) {
        Print(Json(d));
        return;
    }
    std::string line = Say(Text::RunFound, {d.port, Printable(d.version), d.identity});
    if (d.speed)
        line += Say(Text::RunSpeed, {std::to_string(*d.speed)});
    Print(line);
}

void Output::Box(const UpdateMessage& message, std::optional<bool> answer) {
    if (m_json) {
        Print(Json(BoxEvent{m_port, static_cast<int>(message.box), message.caption,
                            OneLine(message.text), answer}));
        return;
    }
    std::string line = BoxLine(message);
    if (answer)
        line += " " + Say(*answer ? Text::AnswerYes : Text::AnswerNo);
    Print(line);
}

bool Output::Ask(const UpdateMessage& message) {
    const bool defaultNo = message.box == UpdateBox::AlreadyCurrent;
    EndBar();
    // Not through Print, which would add a newline: the answer is typed on the same line.
    WriteStdout(BoxLine(message) + Say(defaultNo ? Text::AskYesNoDefaultNo : Text::AskYesNo));
    // The question is on the screen before anyone can answer it.
    FlushStdout(platform::kFlushForever);
    for (std::string answer; std::getline(std::cin, answer);) {
        if (answer == "s" || answer == "S" || answer == "sim" || answer == "y" || answer == "yes")
            return true;
        // An empty line means no only where no is the default; elsewhere the question is put
        // again.
        if (answer == "n" || answer == "N" || answer == "não" || answer == "nao" ||
            answer == "no" || (answer.empty() && defaultNo))
            return false;
        WriteStdout(Say(Text::AskAgain));
        FlushStdout(platform::kFlushForever);
    }
    // Input ended without an answer, which counts as no.
    WriteStdout("\n");
    return false;
}

void Output::Waiting() {
    if (!m_json)
        Print(Say(Text::RunWaiting));
}

void Output::BeginProgress(std::uint32_t total) {
    m_blocksStart = std::chrono::steady_clock::now();
    // No tenth equals -1, so the opening line for 0 is printed.
    m_lastTenth = -1;
    m_total = total;
    Progress(0, total);
}

void Output::Progress(std::uint32_t done, std::uint32_t total) {
    // In 64 bits, because done * 10 overflows 32 bits from 429496730 up. 45 of 200 gives 450 / 200
    // = 2, printed as 20. A total of 0 counts as finished and is not divided by.
    const int tenth = total == 0 ? 10 : static_cast<int>(std::uint64_t{done} * 10 / total);
    if (m_terminal) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_blocksStart).count();
        const int filled =
            total == 0 ? kBarWidth : static_cast<int>(std::uint64_t{done} * kBarWidth / total);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kBarWidth, '-');
        std::string remaining = "--:--";
        // Time per unit so far, times the units left: 45 of 200 after 9 seconds gives 0.2 * 155 =
        // 31, shown as 0:31. With nothing done there is no rate, hence the dashes. done must not
        // exceed total, as the difference is unsigned.
        if (done > 0)
            remaining = Clock(elapsed / done * (total - done));
        // A redraw: one the terminal has not taken yet is replaced, never piled up.
        platform::StdoutLines().Redraw(
            "\r[" + bar + "] " +
            Say(Text::ProgressBar,
                {std::to_string(done), std::to_string(total), Clock(elapsed), remaining}));
        m_barOpen = true;
        return;
    }
    // Without a terminal, calls within the same tenth print nothing; this also keeps EndProgress
    // from repeating a 100 line.
    if (tenth == m_lastTenth)
        return;
    m_lastTenth = tenth;
    if (m_json)
        Print(Json(ProgressEvent{m_port, done, total}));
    else
        Print(Say(Text::ProgressLine,
                  {std::to_string(tenth * 10), std::to_string(done), std::to_string(total)}));
}

void Output::EndProgress() {
    Progress(m_total, m_total); // the last block was accepted
    EndBar();
}

void Output::Result(ResultEvent r) {
    // r is a copy, and the seconds the caller put in it are replaced.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    if (m_json) {
        Print(Json(r));
        return;
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    std::string line =
        Say(Text::ResultLine, {OutcomeName(r.outcome), std::to_string(r.exit), seconds});
    // A negative code means there is none to show.
    if (r.errorCode >= 0)
        line += Say(Text::ResultErrorCode, {std::to_string(r.errorCode)});
    // Whether the printer needs switching off and on; after a success box 12 has said so.
    if (r.printerState == PrinterState::Maybe)
        line += Say(Text::ResultMaybeUpdateMode);
    else if (r.printerState == PrinterState::UpdateMode && r.outcome != Outcome::Updated)
        line += Say(Text::ResultInUpdateMode);
    Print(line);
}

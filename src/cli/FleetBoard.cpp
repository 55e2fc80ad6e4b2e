/*
 * Shows the workers' progress and the final table, and records what their lines say. Each line
 * enters at Board::Line, which parses it and hands the event to the matching Take; that stores it
 * in the Worker and returns a sentence for plain output. Redraw paints the terminal view from the
 * same fields. Summarize and ShowSummary come last, once every worker has a verdict, because
 * Summarize dereferences it.
 */
#include "cli/FleetBoard.h"

#include "cli/Output.h"
#include "platform/Signals.h"
#include "platform/Texts.h"
#include "update/UpdateProcedure.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <variant>

namespace {

using platform::Say;
using platform::Text;

constexpr int kBarWidth = 20; // characters of each printer's bar

// The columns `text` takes on a terminal: one per character of its UTF-8.
std::size_t Columns(const std::string& text) {
    // Skips UTF-8 continuation bytes (10xxxxxx): "ã" is C3 A3, and only C3 counts.
    std::size_t n = 0;
    for (const char c : text)
        n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// `text` padded with spaces to `width` columns.
std::string Column(const std::string& text, std::size_t width) {
    // The min keeps the unsigned subtraction from wrapping: text wider than the column gets no
    // padding and is not cut.
    return text + std::string(width - std::min(width, Columns(text)), ' ');
}

// Needs both times set. A port that got no worker has start equal to stop, which gives 0.0.
double Seconds(const Worker& w) {
    return std::chrono::duration<double>(w.stop - w.start).count();
}

} // namespace

void PrintLine(const std::string& line) {
    WriteStdout(line + "\n");
    // EPIPE means the reader of stdout has gone, so the workers are told to stop. When a stop was
    // already requested, it is being passed on anyway.
    if (StdoutWriteError() == EPIPE && !platform::StopRequested())
        platform::StopChildren();
}

void Board::Line(Worker& w, const std::string& line) {
    const std::optional<Event> event = ParseEvent(line);
    if (!event)
        return; // a worker prints nothing else on stdout; a torn line is not an event
    if (m_json && !m_quiet)
        PrintLine(line); // already carries the port
    // Take runs in every mode, also quiet and JSON, because the verdict depends on the result and
    // the confirmation it stores. Only the printing differs: on a terminal Redraw shows the change
    // instead.
    const std::string said = std::visit([&](const auto& e) { return Take(w, e); }, *event);
    if (!m_json && !m_terminal && !m_quiet && !said.empty())
        PrintLine(w.port + ": " + said);
}

void Board::Redraw(const std::vector<Worker>& workers, bool force) {
    if (m_json || !m_terminal || m_quiet)
        return;
    const auto now = std::chrono::steady_clock::now();
    // A skipped draw loses nothing, as the workers keep their latest state. The last draw is
    // forced so that the final states appear.
    if (!force && now - m_lastDraw < kRedrawEvery)
        return;
    m_lastDraw = now;
    std::string text;
    if (m_drawn > 0)
        text += "\x1b[" + std::to_string(m_drawn) + "F"; // back to the first line
    for (const Worker& w : workers) {
        std::string bar;
        // No total is known before the first progress event, so there is no bar, and no division
        // by zero below.
        if (w.total > 0) {
            // Widened to 64 bits so that the product cannot overflow. 17 of 171 gives 340 / 171 =
            // 1, so one '#' and 19 '-'. This relies on done not exceeding total.
            const int filled = static_cast<int>(std::uint64_t{w.done} * kBarWidth / w.total);
            bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                  std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                  std::to_string(w.done) + "/" + std::to_string(w.total) + " ";
        }
        char line[512];
        // The line is erased before it is written, or the tail of a longer earlier state would
        // remain.
        std::snprintf(line, sizeof line, "\x1b[2K%-10s %-9s %s%s\n", w.port.c_str(),
                      w.version.empty() ? "-" : w.version.c_str(), bar.c_str(),
                      w.state.substr(0, 60).c_str());
        text += line;
    }
    // The next draw moves up by this many lines, so each worker must take exactly one.
    m_drawn = static_cast<int>(workers.size());
    WriteStdout(text);
}

std::string Board::Take(Worker& w, const DetectedEvent& e) {
    // Kept twice: the text as received goes to the summary event, the printable one to the screen.
    w.versionText = e.version;
    w.version = Printable(e.version); // shown on a terminal
    w.state = Say(Text::BoardFoundState);
    return Say(Text::BoardFound, {w.version});
}

std::string Board::Take(Worker& w, const BoxEvent& e) {
    w.state = e.text;
    // From this Yes on, a worker that ends without a valid result is judged with exit 6 instead of
    // 1, and its printer as "maybe" if no result line came. A box without an answer does not
    // compare equal to true.
    if (e.box == static_cast<int>(UpdateBox::Confirm) && e.answer == true)
        w.end.confirmed = true;
    std::string said = e.caption + ": " + e.text;
    if (e.answer)
        said += " " + Say(*e.answer ? Text::AnswerYes : Text::AnswerNo);
    return said;
}

std::string Board::Take(Worker& w, const ProgressEvent& e) {
    w.done = e.done;
    w.total = e.total;
    w.state = Say(Text::BoardUpdatingState);
    // Rounds down: 17 of 171 is still tenth 0, 18 of 171 is tenth 1. A total of 0 counts as
    // complete.
    const int tenth = w.total > 0 ? static_cast<int>(std::uint64_t{w.done} * 10 / w.total) : 10;
    // Nothing to say within the same tenth; Line prints no empty sentence. The counts above are
    // already updated for Redraw.
    if (tenth == w.lastTenth)
        return {};
    w.lastTenth = tenth;
    return Say(Text::ProgressLine,
               {std::to_string(tenth * 10), std::to_string(w.done), std::to_string(w.total)});
}

std::string Board::Take(Worker& w, const ResultEvent& e) {
    // Only the worker's claim so far: JudgeWorker checks it against the exit status, and Judge
    // replaces the state if they disagree.
    w.end.result = e;
    w.state = std::string(OutcomeName(e.outcome));
    return Say(Text::BoardResult, {w.state});
}

SummaryEvent Summarize(const std::vector<Worker>& workers, Command command, int exit) {
    SummaryEvent summary{command, exit, {}};
    // Outcome and exit come from the verdict, not from the worker's own result, while the error
    // code is taken from the result even if the verdict rejected it. The rows keep the order of
    // `workers`, which ShowSummary relies on to pair them by index.
    for (const Worker& w : workers)
        summary.printers.push_back({w.port, w.verdict->outcome, w.verdict->exit, w.versionText,
                                    w.end.result ? w.end.result->errorCode : -1, Seconds(w),
                                    w.maxRssKb, w.verdict->printer});
    return summary;
}

void ShowSummary(const std::vector<Worker>& workers, const SummaryEvent& summary, bool json) {
    if (json) {
        PrintLine(Json(summary));
        return;
    }
    PrintLine("");
    // The head in columns as the rows below it: "ã" takes two bytes and one column.
    const std::string time = Say(Text::SummaryTime);
    PrintLine(Column(Say(Text::SummaryPort), 28) + " " +
              Column(Say(Text::SummaryVersionBefore), 12) + " " +
              Column(Say(Text::SummaryOutcome), 16) + " " +
              std::string(8 - std::min<std::size_t>(8, Columns(time)), ' ') + time);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const Worker& w = workers[i];
        const SummaryRow& row = summary.printers[i];
        // For a crash the state holds the reason Judge wrote, which says more than the outcome's
        // name.
        std::string outcome =
            row.outcome == Outcome::Crashed ? w.state : std::string(OutcomeName(row.outcome));
        if (row.errorCode >= 0)
            outcome += " [" + std::to_string(row.errorCode) + "]";
        char line[512];
        std::snprintf(line, sizeof line, "%-28s %-12s %-16s %6.1f s", w.port.c_str(),
                      w.version.empty() ? "-" : w.version.c_str(), outcome.c_str(), row.seconds);
        PrintLine(line);
        if (Succeeded(row.outcome, summary.command) || row.outcome == Outcome::NoDevice)
            continue; // the outcome says it all
        // Why it failed: the worker's own words (the port-open advice is on its stderr).
        const std::string advice = w.errText.substr(0, w.errText.find('\n'));
        // Used only when the first line of stderr is empty; a worker that left no result has no
        // detail either.
        const std::string detail = w.end.result ? w.end.result->detail : std::string();
        if (!advice.empty())
            PrintLine("    " + advice);
        else if (!detail.empty())
            PrintLine("    " + detail);
    }
}

#include "cli/FleetBoard.h"

#include "cli/Output.h"
#include "platform/Signals.h"
#include "update/UpdateProcedure.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <variant>

namespace {

constexpr int kBarWidth = 20; // characters of each printer's bar

double Seconds(const Worker& w) {
    return std::chrono::duration<double>(w.stop - w.start).count();
}

} // namespace

void PrintLine(const std::string& line) {
    WriteStdout(line + "\n");
    if (StdoutWriteError() == EPIPE && !platform::StopRequested())
        platform::StopChildren();
}

void Board::Line(Worker& w, const std::string& line) {
    const std::optional<Event> event = ParseEvent(line);
    if (!event)
        return; // a worker prints nothing else on stdout; a torn line is not an event
    if (m_json && !m_quiet)
        PrintLine(line); // already carries the port
    const std::string said = std::visit([&](const auto& e) { return Take(w, e); }, *event);
    if (!m_json && !m_terminal && !m_quiet && !said.empty())
        PrintLine(w.port + ": " + said);
}

void Board::Redraw(const std::vector<Worker>& workers, bool force) {
    if (m_json || !m_terminal || m_quiet)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_lastDraw < kRedrawEvery)
        return;
    m_lastDraw = now;
    std::string text;
    if (m_drawn > 0)
        text += "\x1b[" + std::to_string(m_drawn) + "F"; // back to the first line
    for (const Worker& w : workers) {
        std::string bar;
        if (w.total > 0) {
            const int filled = static_cast<int>(std::uint64_t{w.done} * kBarWidth / w.total);
            bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                  std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "] " +
                  std::to_string(w.done) + "/" + std::to_string(w.total) + " ";
        }
        char line[512];
        std::snprintf(line, sizeof line, "\x1b[2K%-10s %-9s %s%s\n", w.port.c_str(),
                      w.version.empty() ? "-" : w.version.c_str(), bar.c_str(),
                      w.state.substr(0, 60).c_str());
        text += line;
    }
    m_drawn = static_cast<int>(workers.size());
    WriteStdout(text);
}

std::string Board::Take(Worker& w, const DetectedEvent& e) {
    w.versionText = e.version;
    w.version = Printable(e.version); // shown on a terminal
    w.state = "encontrada";
    return "impressora encontrada, versão " + w.version;
}

std::string Board::Take(Worker& w, const BoxEvent& e) {
    w.state = e.text;
    if (e.box == static_cast<int>(UpdateBox::Confirm) && e.answer == true)
        w.end.confirmed = true;
    std::string said = e.caption + ": " + e.text;
    if (e.answer)
        said += *e.answer ? " sim" : " não";
    return said;
}

std::string Board::Take(Worker& w, const ProgressEvent& e) {
    w.done = e.done;
    w.total = e.total;
    w.state = "atualizando";
    const int tenth = w.total > 0 ? static_cast<int>(std::uint64_t{w.done} * 10 / w.total) : 10;
    if (tenth == w.lastTenth)
        return {};
    w.lastTenth = tenth;
    return "progresso: " + std::to_string(tenth * 10) + "% (" + std::to_string(w.done) + "/" +
           std::to_string(w.total) + " blocos)";
}

std::string Board::Take(Worker& w, const ResultEvent& e) {
    w.end.result = e;
    w.state = std::string(OutcomeName(e.outcome));
    return "resultado: " + w.state;
}

SummaryEvent Summarize(const std::vector<Worker>& workers, Command command, int exit) {
    SummaryEvent summary{command, exit, {}};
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
    char head[128];
    // "ã" takes two bytes and one column: one byte more keeps the columns under each other.
    std::snprintf(head, sizeof head, "%-28s %-13s %-16s %8s", "porta", "versão antes", "resultado",
                  "tempo");
    PrintLine(head);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const Worker& w = workers[i];
        const SummaryRow& row = summary.printers[i];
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
        const std::string detail = w.end.result ? w.end.result->detail : std::string();
        if (!advice.empty())
            PrintLine("    " + advice);
        else if (!detail.empty())
            PrintLine("    " + detail);
    }
}

#include "cli/Events.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdio>

namespace {

struct OutcomeRow {
    Outcome outcome;
    std::string_view name;
    int exit;
};

// The one table of outcome names and their exit codes.
constexpr std::array kOutcomes{
    OutcomeRow{Outcome::Found, "found", kExitOk},
    OutcomeRow{Outcome::Updated, "updated", kExitOk},
    OutcomeRow{Outcome::AlreadyCurrent, "already-current", kExitOk},
    OutcomeRow{Outcome::Declined, "declined", kExitRefused},
    OutcomeRow{Outcome::TooOld, "too-old", kExitRefused},
    OutcomeRow{Outcome::TestImage, "test-image", kExitRefused},
    OutcomeRow{Outcome::TryAgain, "try-again", kExitTryAgain},
    OutcomeRow{Outcome::TransferError, "transfer-error", kExitTransferError},
    OutcomeRow{Outcome::NoPrinter, "no-printer", kExitNoPrinter},
    OutcomeRow{Outcome::PortError, "port-error", kExitNoPrinter},
    OutcomeRow{Outcome::NoDevice, "no-device", kExitNoPrinter},
    OutcomeRow{Outcome::Crashed, "crashed", kExitInternal},
    OutcomeRow{Outcome::Stopped, "stopped", kExitRefused},
};

const OutcomeRow& RowOf(Outcome outcome) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.outcome == outcome)
            return row;
    return kOutcomes.back();
}

std::string Number(int value) {
    return value >= 0 ? std::to_string(value) : std::string("null");
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

std::string Text(const QJsonObject& o, const char* key) {
    return o.value(QLatin1String(key)).toString().toStdString();
}

int NumberOr(const QJsonObject& o, const char* key, int none) {
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toInt() : none;
}

} // namespace

std::string_view OutcomeName(Outcome outcome) {
    return RowOf(outcome).name;
}

std::optional<Outcome> OutcomeNamed(std::string_view name) {
    for (const OutcomeRow& row : kOutcomes)
        if (row.name == name)
            return row.outcome;
    return std::nullopt;
}

int OutcomeExit(Outcome outcome) {
    return RowOf(outcome).exit;
}

bool Succeeded(Outcome outcome, Command command) {
    if (command == Command::Probe)
        return outcome == Outcome::Found;
    return outcome == Outcome::Updated || outcome == Outcome::AlreadyCurrent;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Json(const DetectedEvent& e) {
    std::string line = "{\"event\":\"detected\",\"port\":" + JsonString(e.port) +
                       ",\"version\":" + JsonString(e.version) +
                       ",\"identity\":" + JsonString(e.identity);
    if (e.speedAsked)
        line += ",\"speed\":" + (e.speed ? std::to_string(*e.speed) : std::string("null"));
    return line + "}";
}

std::string Json(const BoxEvent& e) {
    std::string line = "{\"event\":\"box\",\"port\":" + JsonString(e.port) +
                       ",\"box\":" + std::to_string(e.box) +
                       ",\"caption\":" + JsonString(e.caption) + ",\"text\":" + JsonString(e.text);
    if (e.answer)
        line += std::string(",\"answer\":") + (*e.answer ? "\"yes\"" : "\"no\"");
    return line + "}";
}

std::string Json(const ProgressEvent& e) {
    return "{\"event\":\"progress\",\"port\":" + JsonString(e.port) +
           ",\"done\":" + std::to_string(e.done) + ",\"total\":" + std::to_string(e.total) + "}";
}

std::string Json(const ResultEvent& e) {
    return "{\"event\":\"result\",\"command\":" + JsonString(std::string(CommandName(e.command))) +
           ",\"port\":" + JsonString(e.port) +
           ",\"outcome\":" + JsonString(std::string(OutcomeName(e.outcome))) +
           ",\"exit\":" + std::to_string(e.exit) +
           ",\"version_before\":" + JsonString(e.versionBefore) + ",\"box\":" + Number(e.box) +
           ",\"error_code\":" + Number(e.errorCode) +
           ",\"may_be_in_update_mode\":" + (e.mayBeInUpdateMode ? "true" : "false") +
           ",\"detail\":" + JsonString(e.detail) + ",\"seconds\":" + Seconds(e.seconds) + "}";
}

std::string Json(const SummaryEvent& e) {
    std::string line =
        "{\"event\":\"summary\",\"command\":" + JsonString(std::string(CommandName(e.command))) +
        ",\"exit\":" + std::to_string(e.exit) + ",\"printers\":[";
    for (std::size_t i = 0; i < e.printers.size(); ++i) {
        const SummaryRow& r = e.printers[i];
        line += (i ? "," : "") + std::string("{\"port\":") + JsonString(r.port) +
                ",\"outcome\":" + JsonString(std::string(OutcomeName(r.outcome))) +
                ",\"exit\":" + std::to_string(r.exit) +
                ",\"version_before\":" + JsonString(r.versionBefore) +
                ",\"error_code\":" + Number(r.errorCode) + ",\"seconds\":" + Seconds(r.seconds) +
                ",\"max_rss_kb\":" + std::to_string(r.maxRssKb) + "}";
    }
    return line + "]}";
}

std::optional<Event> ParseEvent(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const std::string kind = Text(o, "event");
    if (kind == "detected") {
        DetectedEvent e{Text(o, "port"), Text(o, "version"), Text(o, "identity"),
                        o.contains("speed"), std::nullopt};
        if (o.value("speed").isDouble())
            e.speed = static_cast<std::uint32_t>(o.value("speed").toInteger());
        return e;
    }
    if (kind == "box") {
        BoxEvent e{Text(o, "port"), NumberOr(o, "box", 0), Text(o, "caption"), Text(o, "text"),
                   std::nullopt};
        if (o.contains("answer"))
            e.answer = Text(o, "answer") == "yes";
        return e;
    }
    if (kind == "progress")
        return ProgressEvent{Text(o, "port"), static_cast<std::uint32_t>(NumberOr(o, "done", 0)),
                             static_cast<std::uint32_t>(NumberOr(o, "total", 0))};
    if (kind == "result") {
        const std::optional<Command> command = CommandNamed(Text(o, "command"));
        const std::optional<Outcome> outcome = OutcomeNamed(Text(o, "outcome"));
        if (!command || !outcome || !o.value("exit").isDouble())
            return std::nullopt; // not a result this program writes
        ResultEvent e;
        e.command = *command;
        e.port = Text(o, "port");
        e.outcome = *outcome;
        e.detail = Text(o, "detail");
        e.versionBefore = Text(o, "version_before");
        e.exit = o.value("exit").toInt();
        e.box = NumberOr(o, "box", -1);
        e.errorCode = NumberOr(o, "error_code", -1);
        e.mayBeInUpdateMode = o.value("may_be_in_update_mode").toBool();
        e.seconds = o.value("seconds").toDouble();
        return e;
    }
    return std::nullopt;
}

#include "cli/Events.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <array>
#include <cstdio>

namespace {

// The one table of JSON names: every writer below and ParseEvent spell the events and their
// keys from here, so that a worker's line and the parent's reading of it cannot drift apart.
namespace key {
constexpr std::string_view kEvent = "event";
constexpr std::string_view kCommand = "command";
constexpr std::string_view kPort = "port";
constexpr std::string_view kVersion = "version";
constexpr std::string_view kIdentity = "identity";
constexpr std::string_view kSpeed = "speed";
constexpr std::string_view kBox = "box";
constexpr std::string_view kCaption = "caption";
constexpr std::string_view kText = "text";
constexpr std::string_view kAnswer = "answer";
constexpr std::string_view kDone = "done";
constexpr std::string_view kTotal = "total";
constexpr std::string_view kOutcome = "outcome";
constexpr std::string_view kExit = "exit";
constexpr std::string_view kVersionBefore = "version_before";
constexpr std::string_view kErrorCode = "error_code";
constexpr std::string_view kPrinterState = "printer_state";
constexpr std::string_view kDetail = "detail";
constexpr std::string_view kSeconds = "seconds";
constexpr std::string_view kPrinters = "printers";
constexpr std::string_view kMaxRssKb = "max_rss_kb";
} // namespace key

namespace kind {
constexpr std::string_view kDetected = "detected";
constexpr std::string_view kBox = "box";
constexpr std::string_view kProgress = "progress";
constexpr std::string_view kResult = "result";
constexpr std::string_view kSummary = "summary";
} // namespace kind

constexpr std::string_view kYes = "yes";
constexpr std::string_view kNo = "no";

struct StateRow {
    PrinterState state;
    std::string_view name;
};

constexpr std::array kStates{
    StateRow{PrinterState::Normal, "normal"},
    StateRow{PrinterState::Maybe, "maybe"},
    StateRow{PrinterState::UpdateMode, "update-mode"},
};

std::string Number(int value) {
    return value >= 0 ? std::to_string(value) : std::string("null");
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

// One JSON object, written key by key in the order given, on one line.
class Object {
public:
    explicit Object(std::string_view event) { Name(key::kEvent, event); }
    Object() = default;
    Object& Raw(std::string_view name, const std::string& json) {
        m_text += m_text.size() > 1 ? "," : "";
        m_text += JsonString(name) + ":" + json;
        return *this;
    }
    Object& Name(std::string_view name, std::string_view value) {
        return Raw(name, JsonString(value));
    }
    Object& Int(std::string_view name, long long value) { return Raw(name, std::to_string(value)); }
    std::string Text() const { return m_text + "}"; }

private:
    std::string m_text = "{";
};

QLatin1StringView Q(std::string_view name) {
    return QLatin1StringView(name.data(), static_cast<qsizetype>(name.size()));
}

std::string Text(const QJsonObject& o, std::string_view name) {
    return o.value(Q(name)).toString().toStdString();
}

int NumberOr(const QJsonObject& o, std::string_view name, int none) {
    const QJsonValue v = o.value(Q(name));
    return v.isDouble() ? v.toInt() : none;
}

} // namespace

bool Succeeded(Outcome outcome, Command command) {
    if (command == Command::Probe)
        return outcome == Outcome::Found;
    return outcome == Outcome::Updated || outcome == Outcome::AlreadyCurrent;
}

std::string_view PrinterStateName(PrinterState state) {
    for (const StateRow& row : kStates)
        if (row.state == state)
            return row.name;
    return kStates.front().name;
}

std::optional<PrinterState> PrinterStateNamed(std::string_view name) {
    for (const StateRow& row : kStates)
        if (row.name == name)
            return row.state;
    return std::nullopt;
}

std::string JsonString(std::string_view text) {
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
    Object line(kind::kDetected);
    line.Name(key::kPort, e.port).Name(key::kVersion, e.version).Name(key::kIdentity, e.identity);
    if (e.speedAsked)
        line.Raw(key::kSpeed, e.speed ? std::to_string(*e.speed) : std::string("null"));
    return line.Text();
}

std::string Json(const BoxEvent& e) {
    Object line(kind::kBox);
    line.Name(key::kPort, e.port)
        .Int(key::kBox, e.box)
        .Name(key::kCaption, e.caption)
        .Name(key::kText, e.text);
    if (e.answer)
        line.Name(key::kAnswer, *e.answer ? kYes : kNo);
    return line.Text();
}

std::string Json(const ProgressEvent& e) {
    return Object(kind::kProgress)
        .Name(key::kPort, e.port)
        .Int(key::kDone, e.done)
        .Int(key::kTotal, e.total)
        .Text();
}

std::string Json(const ResultEvent& e) {
    return Object(kind::kResult)
        .Name(key::kCommand, CommandName(e.command))
        .Name(key::kPort, e.port)
        .Name(key::kOutcome, OutcomeName(e.outcome))
        .Int(key::kExit, e.exit)
        .Name(key::kVersionBefore, e.versionBefore)
        .Raw(key::kBox, Number(e.box))
        .Raw(key::kErrorCode, Number(e.errorCode))
        .Name(key::kPrinterState, PrinterStateName(e.printerState))
        .Name(key::kDetail, e.detail)
        .Raw(key::kSeconds, Seconds(e.seconds))
        .Text();
}

std::string Json(const SummaryEvent& e) {
    std::string printers;
    for (const SummaryRow& r : e.printers) {
        const std::string row = Object()
                                    .Name(key::kPort, r.port)
                                    .Name(key::kOutcome, OutcomeName(r.outcome))
                                    .Int(key::kExit, r.exit)
                                    .Name(key::kVersionBefore, r.versionBefore)
                                    .Raw(key::kErrorCode, Number(r.errorCode))
                                    .Raw(key::kSeconds, Seconds(r.seconds))
                                    .Int(key::kMaxRssKb, r.maxRssKb)
                                    .Text();
        printers += (printers.empty() ? "" : ",") + row;
    }
    return Object(kind::kSummary)
        .Name(key::kCommand, CommandName(e.command))
        .Int(key::kExit, e.exit)
        .Raw(key::kPrinters, "[" + printers + "]")
        .Text();
}

std::optional<Event> ParseEvent(const std::string& line) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const std::string event = Text(o, key::kEvent);
    if (event == kind::kDetected) {
        DetectedEvent e{Text(o, key::kPort), Text(o, key::kVersion), Text(o, key::kIdentity),
                        o.contains(Q(key::kSpeed)), std::nullopt};
        if (o.value(Q(key::kSpeed)).isDouble())
            e.speed = static_cast<std::uint32_t>(o.value(Q(key::kSpeed)).toInteger());
        return e;
    }
    if (event == kind::kBox) {
        BoxEvent e{Text(o, key::kPort), NumberOr(o, key::kBox, 0), Text(o, key::kCaption),
                   Text(o, key::kText), std::nullopt};
        if (o.contains(Q(key::kAnswer)))
            e.answer = Text(o, key::kAnswer) == kYes;
        return e;
    }
    if (event == kind::kProgress)
        return ProgressEvent{Text(o, key::kPort),
                             static_cast<std::uint32_t>(NumberOr(o, key::kDone, 0)),
                             static_cast<std::uint32_t>(NumberOr(o, key::kTotal, 0))};
    if (event == kind::kResult) {
        const std::optional<Command> command = CommandNamed(Text(o, key::kCommand));
        const std::optional<Outcome> outcome = OutcomeNamed(Text(o, key::kOutcome));
        const std::optional<PrinterState> state = PrinterStateNamed(Text(o, key::kPrinterState));
        if (!command || !outcome || !state || !o.value(Q(key::kExit)).isDouble())
            return std::nullopt; // not a result this program writes
        ResultEvent e;
        e.command = *command;
        e.port = Text(o, key::kPort);
        e.outcome = *outcome;
        e.detail = Text(o, key::kDetail);
        e.versionBefore = Text(o, key::kVersionBefore);
        e.exit = o.value(Q(key::kExit)).toInt();
        e.box = NumberOr(o, key::kBox, -1);
        e.errorCode = NumberOr(o, key::kErrorCode, -1);
        e.printerState = *state;
        e.seconds = o.value(Q(key::kSeconds)).toDouble();
        return e;
    }
    return std::nullopt;
}

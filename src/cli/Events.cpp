/*
 * Turns each event struct into one line of JSON and maps printer states to their names and back.
 * Each Json overload chains members onto an Object, so the order of the calls is the order in the
 * line. Text is quoted by JsonString on its way in, while numbers, null and the summary's array
 * arrive as finished JSON through Raw. Nothing is kept between calls.
 */
#include "cli/Events.h"

#include "cli/EventNames.h"
#include "cli/JsonRead.h"

#include <array>
#include <cstdio>

using namespace events;

namespace {

struct StateRow {
    PrinterState state;
    std::string_view name;
};

// Read in both directions, by value and by name. The first row is also the fallback of
// PrinterStateName, so Normal has to stay first.
constexpr std::array kStates{
    StateRow{PrinterState::Normal, "normal"},
    StateRow{PrinterState::Maybe, "maybe"},
    StateRow{PrinterState::UpdateMode, "update-mode"},
};

// Negative means none: a box or error code of -1 is written as null, which ParseEvent turns back
// into -1. Zero stays a number.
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
    // Puts the event name first in the line. Rows inside the summary use the default constructor,
    // as they are not events themselves.
    explicit Object(std::string_view event) { Name(key::kEvent, event); }
    Object() = default;
    // `json` goes in unescaped, so it must already be valid JSON. The text starts as "{", so a
    // size above 1 means a member is there and a comma is due.
    Object& Raw(std::string_view name, const std::string& json) {
        m_text += m_text.size() > 1 ? "," : "";
        m_text += JsonString(name) + ":" + json;
        return *this;
    }
    Object& Name(std::string_view name, std::string_view value) {
        return Raw(name, JsonString(value));
    }
    Object& Int(std::string_view name, long long value) { return Raw(name, std::to_string(value)); }
    // Closes a copy, so the object itself stays open for more members.
    std::string Text() const { return m_text + "}"; }

private:
    std::string m_text = "{";
};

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
    // A value outside the table still gets a name that PrinterStateNamed knows, since ParseEvent
    // refuses a result whose state it cannot read.
    return kStates.front().name;
}

std::optional<PrinterState> PrinterStateNamed(std::string_view name) {
    for (const StateRow& row : kStates)
        if (row.name == name)
            return row.state;
    return std::nullopt;
}

std::string JsonString(std::string_view text) {
    // A line that is not UTF-8 is dropped whole by a strict reader (the fleet's parent among
    // them): a byte that starts no well-formed sequence (a system text in a code page) becomes
    // U+FFFD, and the rest of the line is kept.
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out = "\"";
    // No step in the loop head: a whole UTF-8 sequence advances by its length, anything else by
    // one byte.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const std::size_t length = json::Utf8Length(text.substr(i));
            // Only the bad byte is skipped, so what follows is looked at afresh: 0xE3 followed by
            // "o" gives U+FFFD and then "o".
            if (length == 0) {
                out += kReplacement;
                ++i;
            } else {
                out += text.substr(i, length);
                i += length;
            }
            continue;
        }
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
        ++i;
    }
    return out + "\"";
}

std::string Json(const DetectedEvent& e) {
    Object line(kind::kDetected);
    line.Name(key::kPort, e.port).Name(key::kVersion, e.version).Name(key::kIdentity, e.identity);
    // Three cases for the reader: no key when the speed was not asked for, null when there was no
    // reply, else the number.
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
        // The row's printerState is not written here; only the result line carries it.
        const std::string row = Object()
                                    .Name(key::kPort, r.port)
                                    .Name(key::kOutcome, OutcomeName(r.outcome))
                                    .Int(key::kExit, r.exit)
                                    .Name(key::kVersionBefore, r.versionBefore)
                                    .Raw(key::kErrorCode, Number(r.errorCode))
                                    .Raw(key::kSeconds, Seconds(r.seconds))
                                    .Int(key::kMaxRssKb, r.maxRssKb)
                                    .Text();
        // An empty list leaves "[]", as when the inventory finds no printer to update.
        printers += (printers.empty() ? "" : ",") + row;
    }
    return Object(kind::kSummary)
        .Name(key::kCommand, CommandName(e.command))
        .Int(key::kExit, e.exit)
        .Raw(key::kPrinters, "[" + printers + "]")
        .Text();
}

// Reading a worker's JSON line back (the fleet's parent), with our own reader (cli/JsonRead.h)
// so that the Windows build, which has no Qt, reads its workers too. The values are taken as
// Qt's QJsonValue took them, which this reader replaced: a missing or mistyped member reads as
// empty or 0 rather than refusing the line.
#include "cli/EventNames.h"
#include "cli/Events.h"
#include "cli/JsonRead.h"
#include "cli/Options.h"

using namespace events;

namespace {

const json::Value kAbsent; // null: what a missing member reads as

const json::Value& Member(const json::Object& o, std::string_view name) {
    const json::Value* value = o.Find(name);
    return value ? *value : kAbsent;
}

std::string Text(const json::Object& o, std::string_view name) {
    return Member(o, name).ToString();
}

// A number that is not a whole int (a fraction, out of range) reads as 0, as Qt's toInt() gave.
int NumberOr(const json::Object& o, std::string_view name, int none) {
    const json::Value& v = Member(o, name);
    return v.IsNumber() ? v.ToInt() : none;
}

} // namespace

std::optional<Event> ParseEvent(const std::string& line) {
    const std::optional<json::Object> read = json::ReadObject(line);
    if (!read)
        return std::nullopt;
    const json::Object& o = *read;
    const std::string event = Text(o, key::kEvent);
    if (event == kind::kDetected) {
        DetectedEvent e{Text(o, key::kPort), Text(o, key::kVersion), Text(o, key::kIdentity),
                        o.Contains(key::kSpeed), std::nullopt};
        // Taken modulo 2^32, as the cast always did; a speed is far smaller.
        if (Member(o, key::kSpeed).IsNumber())
            e.speed = static_cast<std::uint32_t>(Member(o, key::kSpeed).ToInt64());
        return e;
    }
    if (event == kind::kBox) {
        BoxEvent e{Text(o, key::kPort), NumberOr(o, key::kBox, 0), Text(o, key::kCaption),
                   Text(o, key::kText), std::nullopt};
        if (o.Contains(key::kAnswer))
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
        if (!command || !outcome || !state || !Member(o, key::kExit).IsNumber())
            return std::nullopt; // not a result this program writes
        ResultEvent e;
        e.command = *command;
        e.port = Text(o, key::kPort);
        e.outcome = *outcome;
        e.detail = Text(o, key::kDetail);
        e.versionBefore = Text(o, key::kVersionBefore);
        e.exit = Member(o, key::kExit).ToInt();
        e.box = NumberOr(o, key::kBox, -1);
        e.errorCode = NumberOr(o, key::kErrorCode, -1);
        e.printerState = *state;
        e.seconds = Member(o, key::kSeconds).ToDouble();
        return e;
    }
    return std::nullopt;
}

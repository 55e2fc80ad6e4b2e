// Reading a worker's JSON line back (the fleet's parent): Qt Core's JSON parser.
#include "cli/EventNames.h"
#include "cli/Events.h"
#include "cli/Options.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace events;

namespace {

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

/*
 * Turns a JSON text into a Scenario, stopping at the first rule that is broken. LoadScenario reads
 * the file and hands its text to ParseScenario, which checks the syntax and passes the top object
 * to ParseObject; that one calls ParseOverride, ParseSelector and WholeMs for the nested parts.
 * Errors travel back as plain text, and each level puts its own place in front, so a message reads
 * from the file name down to the array entry and the key. The hex and reply-name helpers further
 * down are used here and by other callers.
 */
#include "Scenario.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sim {
namespace {

struct NamedReply {
    const char* name;
    ReplyKind kind;
};
// ParseOverride spells out the same names in its error text, so a name added here has to be added
// there too.
constexpr NamedReply kReplyNames[] = {
    {"ack", ReplyKind::Ack},
    {"ack00", ReplyKind::Ack00},
    {"ack41", ReplyKind::Ack41},
    {"nak1", ReplyKind::Nak1},
    {"nak2", ReplyKind::Nak2},
    {"nak3", ReplyKind::Nak3},
    {"nak4", ReplyKind::Nak4},
    {"nak", ReplyKind::Nak},
    {"nak05", ReplyKind::Nak05},
    {"split", ReplyKind::Split},
    {"silence", ReplyKind::Silence},
    {"slow", ReplyKind::Slow},
    {"wrong_model", ReplyKind::WrongModel},
    {"bytes", ReplyKind::Bytes},
    {"disconnect", ReplyKind::Disconnect},
};

struct NamedKind {
    const char* name;
    FrameKind kind;
};
constexpr NamedKind kFrameNames[] = {
    {"identify", FrameKind::Identify}, {"version", FrameKind::Version},
    {"speed", FrameKind::Speed},       {"update_mode", FrameKind::UpdateMode},
    {"header", FrameKind::Header},     {"block", FrameKind::Block},
    {"end", FrameKind::End},
};

// Each check returns an error text or "" so the parser reads as a list of rules.
std::string ParseSelector(const QJsonValue& value, FrameSelector& out) {
    // A missing or non-string "frame" turns into an empty name, matches no table entry and is
    // reported with the list of choices. Without "index" the selector keeps -1, which matches
    // every block.
    if (!value.isObject())
        return "must be an object like {\"frame\": \"block\", \"index\": 3}";
    const QJsonObject o = value.toObject();
    const std::string frame = o.value("frame").toString().toStdString();
    bool found = false;
    for (const auto& named : kFrameNames)
        if (frame == named.name) {
            out.kind = named.kind;
            found = true;
        }
    if (!found)
        return "\"frame\" must be one of identify, version, speed, update_mode, header, block, end "
               "(got \"" +
               frame + "\")";
    if (o.contains("index")) {
        if (out.kind != FrameKind::Block)
            return "\"index\" only applies to \"block\"";
        // The comparison with the truncated value rejects fractions: 3.5 becomes 3 and differs.
        // The range check stands before it, so the conversion to int only sees values that fit.
        const double index = o.value("index").toDouble(-1);
        if (!o.value("index").isDouble() || index < 0 || index > 65535 || index != int(index))
            return "\"index\" must be a whole number 0..65535";
        out.index = static_cast<int>(index);
    }
    return {};
}

// Reads an optional time. When the key is absent, out keeps what the caller had in it, which is
// how the defaults in ReplyOverride (7000 ms delay, 300 ms gap) and the zero in CtsStep survive. A
// value such as 250.5 is refused, not rounded.
std::string WholeMs(const QJsonObject& o, const char* key, std::chrono::milliseconds& out) {
    if (!o.contains(key))
        return {};
    const QJsonValue v = o.value(key);
    if (!v.isDouble() || v.toDouble() < 0 || v.toDouble() != double(qint64(v.toDouble())))
        return std::string("\"") + key + "\" must be a whole number of milliseconds >= 0";
    out = std::chrono::milliseconds(qint64(v.toDouble()));
    return {};
}

// Fills one entry of "replies". The selector and the reply settings sit in the same JSON object,
// so ParseSelector gets the whole value and also proves that it is an object before toObject() is
// used. Keys left out keep the defaults of ReplyOverride, for example a count of 1.
std::string ParseOverride(const QJsonValue& value, ReplyOverride& out) {
    std::string error = ParseSelector(value, out.frame);
    if (!error.empty())
        return error;
    const QJsonObject o = value.toObject();
    const std::string reply = o.value("reply").toString().toStdString();
    const auto kind = ReplyKindFromName(reply);
    if (!kind)
        return "\"reply\" must be one of ack, ack00, ack41, nak1, nak2, nak3, nak4, nak, nak05, "
               "split, silence, slow, wrong_model, bytes, disconnect (got \"" +
               reply + "\")";
    out.reply = *kind;
    if (out.reply == ReplyKind::WrongModel && out.frame.kind != FrameKind::Identify)
        return "\"wrong_model\" only applies to \"identify\"";
    if (o.contains("count")) {
        const QJsonValue c = o.value("count");
        if (!c.isDouble() || c.toDouble() < 0 || c.toDouble() != double(int(c.toDouble())))
            return "\"count\" must be a whole number >= 0 (0 = always)";
        out.count = int(c.toDouble());
    }
    if (!(error = WholeMs(o, "delay_ms", out.delay)).empty())
        return error;
    if (!(error = WholeMs(o, "gap_ms", out.gap)).empty())
        return error;
    // "bytes" is looked at for this kind alone. ParseHex accepts text without digits, so the empty
    // result needs its own test.
    if (out.reply == ReplyKind::Bytes) {
        if (!o.value("bytes").isString() ||
            !ParseHex(o.value("bytes").toString().toStdString(), out.bytes) || out.bytes.empty())
            return "\"reply\": \"bytes\" needs \"bytes\": a non-empty hex string like \"15 02\"";
    }
    return {};
}

std::string ParseObject(const QJsonObject& root, Scenario& s) {
    static const char* const kKnown[] = {"version_text", "identity", "speed_byte",    "model_code",
                                         "cts",          "replies",  "disconnect_at", "comment"};
    // A misspelt key would otherwise be ignored and the test would run against a healthy printer.
    // "comment" is accepted and has no effect.
    for (const QString& key : root.keys()) {
        bool known = false;
        for (const char* k : kKnown)
            known = known || key == k;
        if (!known)
            return "unknown key \"" + key.toStdString() + "\"";
    }
    if (root.contains("version_text")) {
        const QJsonValue v = root.value("version_text");
        if (!v.isString() || v.toString().toLatin1().size() > 9)
            return "\"version_text\" must be a string of at most 9 characters";
        s.versionText = v.toString().toLatin1().toStdString();
    }
    if (root.contains("identity")) {
        std::vector<std::uint8_t> bytes;
        const QJsonValue v = root.value("identity");
        if (!v.isString() || !ParseHex(v.toString().toStdString(), bytes) ||
            bytes.size() != kIdentityLength)
            return "\"identity\" must be a hex string of 19 bytes";
        std::array<std::uint8_t, kIdentityLength> identity{};
        std::copy(bytes.begin(), bytes.end(), identity.begin());
        s.identity = identity;
    }
    if (root.contains("speed_byte")) {
        const QJsonValue v = root.value("speed_byte");
        // The string and the number mean different things: "2" stores the character code 50, while
        // the number 2 stores the value 2. Only the first equals kDefaultSpeedByte and so selects
        // 115200 bit/s in Printer::transferBaud().
        if (v.isString() && v.toString().toLatin1().size() == 1)
            s.speedByte = static_cast<std::uint8_t>(v.toString().toLatin1()[0]);
        else if (v.isDouble() && v.toDouble() >= 0 && v.toDouble() <= 255 &&
                 v.toDouble() == double(int(v.toDouble())))
            s.speedByte = static_cast<std::uint8_t>(v.toDouble());
        else
            return "\"speed_byte\" must be a one-character string (\"2\") or a number 0..255";
    }
    if (root.contains("model_code")) {
        const QJsonValue v = root.value("model_code");
        if (!v.isString() || v.toString().toLatin1().size() != 5)
            return "\"model_code\" must be a string of 5 characters";
        s.modelCode = v.toString().toLatin1().toStdString();
    }
    if (root.contains("cts")) {
        if (!root.value("cts").isArray())
            return "\"cts\" must be an array like [{\"at_ms\": 0, \"on\": true}]";
        const QJsonArray steps = root.value("cts").toArray();
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const std::string where = "cts[" + std::to_string(i) + "]: ";
            if (!steps[i].isObject())
                return where + "must be an object like {\"at_ms\": 0, \"on\": true}";
            const QJsonObject o = steps[i].toObject();
            CtsStep step;
            if (!o.contains("at_ms"))
                return where + "\"at_ms\" is missing";
            if (const std::string e = WholeMs(o, "at_ms", step.at); !e.empty())
                return where + e;
            if (!o.value("on").isBool())
                return where + "\"on\" must be true or false";
            step.on = o.value("on").toBool();
            // The server walks the steps with one index and waits only for the next one, so they
            // must be in time order. Equal times are allowed: 0, 500, 500 passes, 0, 500, 400
            // fails at cts[2].
            if (!s.cts.empty() && step.at < s.cts.back().at)
                return where + "\"at_ms\" must not go back in time";
            s.cts.push_back(step);
        }
    }
    if (root.contains("replies")) {
        if (!root.value("replies").isArray())
            return "\"replies\" must be an array of {\"frame\", \"reply\", ...} objects";
        const QJsonArray replies = root.value("replies").toArray();
        for (qsizetype i = 0; i < replies.size(); ++i) {
            ReplyOverride o;
            if (const std::string e = ParseOverride(replies[i], o); !e.empty())
                return "replies[" + std::to_string(i) + "]: " + e;
            s.replies.push_back(o);
        }
    }
    if (root.contains("disconnect_at")) {
        // A short form for an override with the Disconnect reply. It lands in the same list, after
        // the entries from "replies", and also applies once unless "count" says otherwise.
        ReplyOverride o;
        o.reply = ReplyKind::Disconnect;
        if (const std::string e = ParseSelector(root.value("disconnect_at"), o.frame); !e.empty())
            return "disconnect_at: " + e;
        const QJsonObject d = root.value("disconnect_at").toObject();
        if (d.contains("count")) {
            const QJsonValue c = d.value("count");
            if (!c.isDouble() || c.toDouble() < 0 || c.toDouble() != double(int(c.toDouble())))
                return "disconnect_at: \"count\" must be a whole number >= 0 (0 = always)";
            o.count = int(c.toDouble());
        }
        s.replies.push_back(o);
    }
    return {};
}

} // namespace

// Exact, case-sensitive match; an unknown name gives nullopt and leaves the error text to the
// caller.
std::optional<ReplyKind> ReplyKindFromName(const std::string& name) {
    for (const auto& named : kReplyNames)
        if (name == named.name)
            return named.kind;
    return std::nullopt;
}

// Kinds that depend on timing, on the usual reply or on the scenario's own bytes have no fixed
// form and give an empty vector, so an empty result does not mean silence.
std::vector<std::uint8_t> FixedReplyBytes(ReplyKind kind) {
    switch (kind) {
    case ReplyKind::Ack:
        return {kAck};
    case ReplyKind::Ack00:
        return {kAck, 0x00};
    case ReplyKind::Ack41:
        return {kAck, 0x41};
    case ReplyKind::Nak1:
        return {kNak, 0x01};
    case ReplyKind::Nak2:
        return {kNak, 0x02};
    case ReplyKind::Nak3:
        return {kNak, 0x03};
    case ReplyKind::Nak4:
        return {kNak, 0x04};
    case ReplyKind::Nak:
        return {kNak};
    case ReplyKind::Nak05:
        return {kNak, 0x05};
    default:
        return {};
    }
}

// Pairs up hex digits, with high holding the first digit of a byte, or -1 between bytes. "15 02"
// gives 1 and 5, stored as 21, then 0 and 2, stored as 2. Separators are skipped wherever they
// stand, even inside a pair, so "1 5" is also 21. On false, out may already hold the bytes before
// the bad character.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>& out) {
    out.clear();
    int high = -1;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c == ' ' || c == ':' || c == '-')
            continue;
        else
            return false;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // A digit still waiting for its partner means an odd number of digits, which is an error.
    // Empty text passes and leaves out empty.
    return high < 0;
}

std::string ToHex(const std::uint8_t* data, std::size_t n) {
    static const char* const kDigits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += ' ';
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

// The caller must test error first: ParseObject fills the scenario as it goes, so after a failure
// it may be half set.
ScenarioResult ParseScenario(const std::string& json, const std::string& fileName) {
    ScenarioResult result;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(json), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.error = fileName + ": not valid JSON at offset " +
                       std::to_string(parseError.offset) + ": " +
                       parseError.errorString().toStdString();
        return result;
    }
    if (!doc.isObject()) {
        result.error = fileName + ": the top level must be a JSON object";
        return result;
    }
    if (const std::string e = ParseObject(doc.object(), result.scenario); !e.empty())
        result.error = fileName + ": " + e;
    return result;
}

ScenarioResult LoadScenario(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ScenarioResult result;
        result.error = path + ": cannot open: " + std::strerror(errno);
        return result;
    }
    // An empty file arrives as an empty string and is then refused as invalid JSON, with no
    // special case here.
    std::ostringstream text;
    text << in.rdbuf();
    return ParseScenario(text.str(), path);
}

} // namespace sim

// The JSON reader the fleet's parent reads its workers with: what it reads, what it refuses
// whatever the bytes, and every event the writer writes read back as written. No platform code:
// the Windows build runs it too.
#include "cli/JsonRead.h"
#include "cli/EventNames.h"
#include "cli/Events.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>

namespace {

using json::Value;
using Type = json::Value::Type;

// `value` as the only member of an object, read back; empty if the object is refused.
std::optional<Value> Member(const std::string& value) {
    const std::optional<json::Object> o = json::ReadObject(R"({"v":)" + value + "}");
    if (!o || !o->Find("v"))
        return std::nullopt;
    return *o->Find("v");
}

// An object `containers` deep in all: the top one with arrays nested inside.
std::string Nested(int containers) {
    const auto inner = static_cast<std::size_t>(containers - 1);
    return R"({"a":)" + std::string(inner, '[') + std::string(inner, ']') + "}";
}

TEST(JsonReadTest, ReadsEachEscapeAndCharacterAsUtf8) {
    struct Row {
        std::string literal;
        std::string text;
    };
    const Row rows[] = {
        {R"("")", ""},
        {R"("plain text")", "plain text"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e7\u00C3")", "A\xC3\xA7\xC3\x83"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\u001f\u007f")", "\x1f\x7f"},
        {R"("\u20AC\uffff")", "\xE2\x82\xAC\xEF\xBF\xBF"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},             // a pair: U+1F600
        {R"("\uD800\uDC00")", "\xF0\x90\x80\x80"},             // the first past U+FFFF
        {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},             // the last, U+10FFFF
        {"\"Confirma\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80\x7f\"", // raw UTF-8 and DEL pass as they are
         "Confirma\xC3\xA7\xC3\xA3o \xF0\x9F\x98\x80\x7f"},
        {"\"\xE2\x82\xAC\\u20ac\"", "\xE2\x82\xAC\xE2\x82\xAC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.literal);
        const std::optional<Value> v = Member(row.literal);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, Type::String);
        EXPECT_EQ(v->ToString(), row.text);
        // Keys are strings like any other.
        const std::optional<json::Object> o = json::ReadObject("{" + row.literal + ":1}");
        ASSERT_TRUE(o);
        ASSERT_EQ(o->Members().size(), 1U);
        EXPECT_EQ(o->Members()[0].first, row.text);
    }
}

TEST(JsonReadTest, ReadsNumbersAndConvertsThemAsQtDid) {
    constexpr int kNone = -7; // the fallback: not held exactly by the type asked for
    constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
    struct Row {
        std::string literal;
        double number;
        int asInt;
        std::int64_t asInt64;
    };
    const Row rows[] = {
        {"0", 0, 0, 0},
        {"-0", 0, 0, 0},
        {"42", 42, 42, 42},
        {"-17", -17, -17, -17},
        {"3.0", 3, 3, 3},
        {"3.5", 3.5, kNone, kNone},
        {"-1.5e-3", -0.0015, kNone, kNone},
        {"1E+2", 100, 100, 100},
        {"1e2", 100, 100, 100},
        {"25E-1", 2.5, kNone, kNone},
        {"2147483647", INT_MAX, INT_MAX, INT_MAX},
        {"-2147483648", INT_MIN, INT_MIN, INT_MIN},
        {"-2147483648.0", INT_MIN, INT_MIN, INT_MIN},
        {"2147483648", 2147483648.0, kNone, 2147483648LL},
        {"2147483647.5", 2147483647.5, kNone, kNone},
        {"1e10", 1e10, kNone, 10000000000LL},
        // Exact as an integer even where a double is not.
        {"9007199254740993", 9007199254740992.0, kNone, 9007199254740993LL},
        {"9223372036854775807", 9223372036854775807.0, kNone, kMax64},
        {"-9223372036854775808", -9223372036854775808.0, kNone, kMin64},
        // Past 64 bits: a double, 2^63 out of range, -2^63 just in.
        {"9223372036854775808", 9223372036854775808.0, kNone, kNone},
        {"-9223372036854775809", -9223372036854775808.0, kNone, kMin64},
        {"1e308", 1e308, kNone, kNone},
        {"-1e308", -1e308, kNone, kNone},
        {"2.5e-310", 2.5e-310, kNone, kNone}, // subnormal, but not zero
        {"0e1000000000000", 0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.literal);
        const std::optional<Value> v = Member(row.literal);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->IsNumber());
        EXPECT_EQ(v->ToDouble(), row.number);
        EXPECT_EQ(v->ToInt(kNone), row.asInt);
        EXPECT_EQ(v->ToInt64(kNone), row.asInt64);
        EXPECT_EQ(v->ToString(), "");
    }
}

TEST(JsonReadTest, ReadsTheOtherValuesAndNothingElseReadsAsANumberOrText) {
    const std::pair<std::string, Type> rows[] = {
        {"true", Type::Bool},
        {"false", Type::Bool},
        {"null", Type::Null},
        {"[]", Type::Array},
        {"[1, \"a\", [null]]", Type::Array},
        {R"({"a": {"b": [true]}})", Type::Object},
    };
    for (const auto& [literal, type] : rows) {
        SCOPED_TRACE(literal);
        const std::optional<Value> v = Member(literal);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->type, type);
        EXPECT_EQ(v->boolean, literal == "true");
        EXPECT_FALSE(v->IsNumber());
        EXPECT_EQ(v->ToInt(-7), -7);
        EXPECT_EQ(v->ToInt64(-7), -7);
        EXPECT_EQ(v->ToDouble(-7), -7);
        EXPECT_EQ(v->ToString(), "");
    }
    // A string of digits is text, not a number.
    const std::optional<Value> digits = Member(R"("12")");
    ASSERT_TRUE(digits);
    EXPECT_FALSE(digits->IsNumber());
    EXPECT_EQ(digits->ToInt(-7), -7);
}

TEST(JsonReadTest, ReadsWholeDocumentsAndKeepsTheTopMembers) {
    struct Row {
        std::string text;
        std::size_t members;
    };
    const Row rows[] = {
        {"{}", 0},
        {" \t\r\n{ \t\r\n} \t\r\n", 0},
        {"\xEF\xBB\xBF{}", 0}, // a byte order mark first
        {R"({"":0})", 1},
        {R"({"a":1,"b":"x","c":true,"d":false,"e":null,"f":[],"g":{}})", 7},
        {R"({ "a" : [ 1 , "two" , [ 3 , { "four" : [ null ] } ] , { } ] })", 1},
        {R"({"a":1,"a":2})", 2},
        {Nested(json::kMaxDepth), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 80));
        const std::optional<json::Object> o = json::ReadObject(row.text);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->Members().size(), row.members);
    }
    // A key given twice: its last value counts, as with Qt's reader.
    const std::optional<json::Object> twice = json::ReadObject(R"({"a":1,"b":0,"a":"x"})");
    ASSERT_TRUE(twice);
    ASSERT_TRUE(twice->Find("a"));
    EXPECT_EQ(twice->Find("a")->ToString(), "x");
    EXPECT_TRUE(twice->Contains("b"));
    EXPECT_FALSE(twice->Contains("c"));
    EXPECT_FALSE(twice->Contains("A"));
}

TEST(JsonReadTest, RefusesWhatIsNotOneWellFormedObject) {
    const std::string deep(100000, '[');
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i)
        deepObjects += R"({"a":)";
    const std::string rows[] = {
        // Not an object, or not one alone.
        "", " ", "[]", "[1]", "\"x\"", "1", "null", "true", R"({"a":1}x)", R"({"a":1}{})",
        R"({"a":1},)", std::string("{\"a\":1}\0", 8), "{\"a\":1}\x0b", "{}\xEF\xBB\xBF",
        " \xEF\xBB\xBF{}",
        // Truncated.
        "{", R"({"a")", R"({"a":)", R"({"a":1)", R"({"a":1,)", R"({"a":"b)", R"({"a":"\)",
        R"({"a":"\u00)", R"({"a":[1)", R"({"a":{"b":1})", "}",
        // Punctuation out of place.
        R"({"a":1,})", "{,}", R"({,"a":1})", R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[1 2]})",
        R"({"a" 1})", R"({"a"::1})", R"({"a":1 "b":2})", "{a:1}", "{'a':1}", "{1:1}", R"({"a":[}])",
        R"({"a":{]})",
        // Words and numbers outside the grammar.
        R"({"a":tru})", R"({"a":True})", R"({"a":nul})", R"({"a":falsey})", R"({"a":01})",
        R"({"a":-01})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":-})", R"({"a":1e})",
        R"({"a":1e+})", R"({"a":1.e5})", R"({"a":0x10})", R"({"a":NaN})", R"({"a":Infinity})",
        R"({"a":-Infinity})", R"({"a":1_000})",
        // Numbers a double cannot hold: infinite, or zero though they are not.
        R"({"a":1e400})", R"({"a":-1e400})", R"({"a":1e-400})", R"({"a":1e1000000000000})",
        // Escapes.
        R"({"a":"\x"})", R"({"a":"\U0041"})", R"({"a":"\u12"})", R"({"a":"\u12g4"})",
        R"({"a":"\'"})", R"({"a":"\0"})", R"({"\q":1})",
        // Control characters as they are.
        "{\"a\":\"\x01\"}", "{\"a\":\"line\nbreak\"}", "{\"a\":\"\t\"}",
        std::string("{\"a\":\"\0\"}", 9), "{\"a\x1f\":1}",
        // Unpaired surrogates.
        R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud800x"})", R"({"a":"\ud800\u0041"})",
        R"({"a":"\ud800\ud800"})", R"({"a":"\udfff\ud800"})", R"({"a":"\ud83d\n\ude00"})",
        R"({"\ud800":1})",
        // Invalid UTF-8: stray bytes, overlong forms, encoded surrogates, past U+10FFFF, cut short.
        "{\"a\":\"\xff\"}", "{\"a\":\"\x80\"}", "{\"a\":\"\xc0\xaf\"}", "{\"a\":\"\xc1\xbf\"}",
        "{\"a\":\"\xe0\x80\xaf\"}", "{\"a\":\"\xf0\x80\x80\xaf\"}", "{\"a\":\"\xed\xa0\x80\"}",
        "{\"a\":\"\xed\xbf\xbf\"}", "{\"a\":\"\xf4\x90\x80\x80\"}", "{\"a\":\"\xf5\x80\x80\x80\"}",
        "{\"a\":\"\xe2\x82\"}", "{\"a\":\"\xc3\"}", "{\"a\":\"\xf0\x9f\x98\"}", "{\"\xfe\":1}",
        "{\"a\":\"\xe2\x82\xac", // cut inside the string
        // Too deep: one past the limit, and far past it (the stack must not run out).
        Nested(json::kMaxDepth + 1), deep, R"({"a":)" + deep, deepObjects,
        R"({"a":)" + deep + std::string(100000, ']') + "}"};
    for (const std::string& text : rows) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_FALSE(json::ReadObject(text));
    }
}

// A rich document cut anywhere is refused, and with any byte dropped it reads or is refused
// without harm (ASan watches).
TEST(JsonReadTest, RefusesEveryCutOfADocumentAndSurvivesEveryDroppedByte) {
    const std::string text =
        "\xEF\xBB\xBF"
        R"( {"event":"box","text":"Confirma\u00e7\u00e3o \ud83d\ude00 \"sim\"",)"
        R"("n":[-1.5e+3,0,true,false,null,{"x":[]}],"k":"caf\u00E9)"
        "\xC3\xA9\xF0\x9F\x98\x80"
        R"(","seconds":52.3} )";
    ASSERT_TRUE(json::ReadObject(text));
    for (std::size_t cut = 0; cut + 1 < text.size(); ++cut)
        EXPECT_FALSE(json::ReadObject(text.substr(0, cut))) << cut;
    for (std::size_t drop = 0; drop < text.size(); ++drop) {
        std::string dropped = text;
        dropped.erase(drop, 1);
        (void)json::ReadObject(dropped);
    }
}

// Each event as the tests compare it: all its fields.
auto Fields(const DetectedEvent& e) {
    return std::tie(e.port, e.version, e.identity, e.speedAsked, e.speed);
}
auto Fields(const BoxEvent& e) {
    return std::tie(e.port, e.box, e.caption, e.text, e.answer);
}
auto Fields(const ProgressEvent& e) {
    return std::tie(e.port, e.done, e.total);
}
auto Fields(const ResultEvent& e) {
    return std::tie(e.command, e.port, e.outcome, e.detail, e.versionBefore, e.exit, e.box,
                    e.errorCode, e.printerState, e.seconds);
}

template <typename E> void ExpectReadBack(const E& written) {
    const std::string line = Json(written);
    SCOPED_TRACE(line);
    const std::optional<Event> read = ParseEvent(line);
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<E>(*read));
    EXPECT_EQ(Fields(std::get<E>(*read)), Fields(written));
}

// Text as awkward as a port, a box or a printer may give: quotes, backslashes, controls (written
// as \u escapes), accents, a character past U+FFFF, DEL.
const std::string kTexts[] = {"",
                              "COM1",
                              "rfc2217://h:2217",
                              "C:\\\\.\\COM12",
                              "\"quoted\" \\ slash /",
                              "tab\there\nline\r\x01\x1f",
                              "Confirma\xC3\xA7\xC3\xA3o: \xE2\x82\xAC \xF0\x9F\x98\x80 \x7f"};

TEST(JsonReadTest, EveryEventTheWriterWritesReadsBackAsWritten) {
    for (const std::string& text : kTexts) {
        for (const std::optional<std::uint32_t> speed :
             {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0U),
              std::optional<std::uint32_t>(115200U), std::optional<std::uint32_t>(UINT32_MAX)})
            for (const bool asked : {false, true})
                ExpectReadBack(
                    DetectedEvent{text, "02.50.00", text, asked, asked ? speed : std::nullopt});
        for (const std::optional<bool> answer :
             {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)})
            ExpectReadBack(BoxEvent{text, 12, text, text, answer});
        ExpectReadBack(BoxEvent{text, 0, "", text, std::nullopt});
        ExpectReadBack(ProgressEvent{text, 0, 171});
        ExpectReadBack(ProgressEvent{text, 171, 171});
        ExpectReadBack(ProgressEvent{text, INT_MAX, INT_MAX});
    }
    for (const Command command : {Command::Probe, Command::Update})
        for (const Outcome outcome :
             {Outcome::Found, Outcome::Updated, Outcome::AlreadyCurrent, Outcome::Declined,
              Outcome::TooOld, Outcome::TestImage, Outcome::TryAgain, Outcome::TransferError,
              Outcome::NoPrinter, Outcome::PortError, Outcome::NoDevice, Outcome::Crashed,
              Outcome::Stopped})
            for (const PrinterState state :
                 {PrinterState::Normal, PrinterState::Maybe, PrinterState::UpdateMode}) {
                ResultEvent r;
                r.command = command;
                r.outcome = outcome;
                r.printerState = state;
                r.exit = ExitCodeOf(outcome);
                ExpectReadBack(r);
                // The seconds are written to a tenth: these read back exactly.
                for (const auto& [box, errorCode, seconds] :
                     {std::tuple(12, 3, 52.3), std::tuple(0, 0, 0.1), std::tuple(-1, 255, 3600.0)})
                    for (const std::string& text : kTexts) {
                        r.port = text;
                        r.detail = text;
                        r.versionBefore = text;
                        r.box = box;
                        r.errorCode = errorCode;
                        r.seconds = seconds;
                        ExpectReadBack(r);
                    }
            }
    // The summary is no event a worker sends, but it reads as a document.
    SummaryEvent summary{Command::Update, 0, {}};
    summary.printers.push_back(SummaryRow{"COM1", Outcome::Updated, 0, "02.50.00", -1, 52.3, 9000});
    summary.printers.push_back(
        SummaryRow{"COM2", Outcome::TransferError, 6, "", 3, 1.0, 8000, PrinterState::UpdateMode});
    const std::optional<json::Object> read = json::ReadObject(Json(summary));
    // Each row says what is known of its printer.
    EXPECT_NE(Json(summary).find(R"("port":"COM1","outcome":"updated","exit":0,)"
                                 R"("version_before":"02.50.00","error_code":null,)"
                                 R"("printer_state":"normal")"),
              std::string::npos)
        << Json(summary);
    EXPECT_NE(Json(summary).find(R"("error_code":3,"printer_state":"update-mode")"),
              std::string::npos)
        << Json(summary);
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->Find(events::key::kPrinters));
    EXPECT_EQ(read->Find(events::key::kPrinters)->type, Type::Array);
    EXPECT_FALSE(ParseEvent(Json(summary)));
}

// Each event as a script reads it, spelled out: its keys, their order and how each value is
// written. The writer writes exactly these lines and the reader takes each back as written, so
// a key renamed on both sides at once still fails here.
template <typename E> void ExpectLine(const E& event, const std::string& line) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Json(event), line);
    const std::optional<Event> read = ParseEvent(line);
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<E>(*read));
    EXPECT_EQ(Fields(std::get<E>(*read)), Fields(event));
}

TEST(JsonReadTest, EachEventIsWrittenAsItsLiteralLine) {
    const std::string identity = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2";
    ExpectLine(DetectedEvent{"COM1", "02.50.00", identity, false, std::nullopt},
               R"({"event":"detected","port":"COM1","version":"02.50.00","identity":")" + identity +
                   R"("})");
    ExpectLine(DetectedEvent{"COM2", "02.10.00", "", true, 115200U},
               R"({"event":"detected","port":"COM2","version":"02.10.00","identity":"",)"
               R"("speed":115200})");
    ExpectLine(DetectedEvent{"COM2", "02.10.00", "", true, std::nullopt},
               R"({"event":"detected","port":"COM2","version":"02.10.00","identity":"",)"
               R"("speed":null})");
    ExpectLine(BoxEvent{"COM1", 3, "Confirmação", "Confirma atualização?", true},
               R"({"event":"box","port":"COM1","box":3,"caption":"Confirmação",)"
               R"("text":"Confirma atualização?","answer":"yes"})");
    ExpectLine(BoxEvent{"COM1", 1, "Aviso", "Deseja continuar?", false},
               R"({"event":"box","port":"COM1","box":1,"caption":"Aviso",)"
               R"("text":"Deseja continuar?","answer":"no"})");
    ExpectLine(
        BoxEvent{"rfc2217://h:2217", 8, "Erro", "Erro ao transferir arquivo [3].", std::nullopt},
        R"({"event":"box","port":"rfc2217://h:2217","box":8,"caption":"Erro",)"
        R"("text":"Erro ao transferir arquivo [3]."})");
    ExpectLine(ProgressEvent{"COM1", 17, 171},
               R"({"event":"progress","port":"COM1","done":17,"total":171})");

    ResultEvent updated;
    updated.command = Command::Update;
    updated.port = "COM1";
    updated.outcome = Outcome::Updated;
    updated.versionBefore = "02.50.00";
    updated.exit = 0;
    updated.box = 12;
    updated.printerState = PrinterState::UpdateMode;
    updated.seconds = 52.3;
    ExpectLine(updated, R"({"event":"result","command":"update","port":"COM1",)"
                        R"("outcome":"updated","exit":0,"version_before":"02.50.00","box":12,)"
                        R"("error_code":null,"printer_state":"update-mode","detail":"",)"
                        R"("seconds":52.3})");
    ResultEvent failed;
    failed.command = Command::Update;
    failed.port = "COM3";
    failed.outcome = Outcome::TransferError;
    failed.exit = 6;
    failed.box = 8;
    failed.errorCode = 3;
    failed.printerState = PrinterState::Maybe;
    failed.detail = "said \"no\"\n";
    failed.seconds = 3600;
    ExpectLine(failed, R"({"event":"result","command":"update","port":"COM3",)"
                       R"("outcome":"transfer-error","exit":6,"version_before":"","box":8,)"
                       R"("error_code":3,"printer_state":"maybe","detail":"said \"no\"\u000a",)"
                       R"("seconds":3600.0})");
    ResultEvent probed;
    probed.command = Command::Probe;
    probed.port = "COM4";
    probed.outcome = Outcome::NoPrinter;
    probed.exit = 3;
    probed.detail = "CTS";
    ExpectLine(probed, R"({"event":"result","command":"probe","port":"COM4",)"
                       R"("outcome":"no-printer","exit":3,"version_before":"","box":null,)"
                       R"("error_code":null,"printer_state":"normal","detail":"CTS",)"
                       R"("seconds":0.0})");
    // The seconds are written to a tenth.
    probed.seconds = 12.04;
    EXPECT_NE(Json(probed).find(R"("seconds":12.0})"), std::string::npos) << Json(probed);

    SummaryEvent summary{Command::Update, 6, {}};
    summary.printers.push_back(SummaryRow{"COM1", Outcome::Updated, 0, "02.50.00", -1, 52.3, 9000,
                                          PrinterState::UpdateMode});
    summary.printers.push_back(
        SummaryRow{"COM2", Outcome::Crashed, 6, "", -1, 1.0, 8000, PrinterState::Maybe});
    EXPECT_EQ(Json(summary),
              R"({"event":"summary","command":"update","exit":6,"printers":[)"
              R"({"port":"COM1","outcome":"updated","exit":0,"version_before":"02.50.00",)"
              R"("error_code":null,"printer_state":"update-mode","seconds":52.3,)"
              R"("max_rss_kb":9000},)"
              R"({"port":"COM2","outcome":"crashed","exit":6,"version_before":"",)"
              R"("error_code":null,"printer_state":"maybe","seconds":1.0,"max_rss_kb":8000}]})");
}

// Text that is not UTF-8 (a system message in a Windows code page, a cut sequence) is written
// with U+FFFD for each byte that starts no well-formed sequence, so that a strict reader keeps
// the line; well-formed text passes untouched.
TEST(JsonReadTest, TheWriterWritesOnlyUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string text;
        std::string written; // between the quotes
    } rows[] = {
        {"Conex\xE3o recusada", "Conex" + fffd + "o recusada"}, // Windows-1252 "ã"
        {"n\xE3o", "n" + fffd + "o"},
        {"\x80", fffd},                                  // a lone continuation byte
        {"\xC3", fffd},                                  // a cut two-byte sequence
        {"\xC3(", fffd + "("},                           // a lead then no continuation
        {"\xE3\x81", fffd + fffd},                       // a cut three-byte sequence
        {"\xC0\xAF", fffd + fffd},                       // an overlong '/'
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // an overlong three bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"\xF5\xFE\xFF", fffd + fffd + fffd},            // never in UTF-8
        {"a\xFF\"b", "a" + fffd + "\\\"b"},              // escapes still escape
        {"\xFF\x01", fffd + "\\u0001"},
        {"n\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x96\xA8 \xF4\x8F\xBF\xBF",
         "n\xC3\xA3o \xE2\x82\xAC \xF0\x9F\x96\xA8 \xF4\x8F\xBF\xBF"}, // well-formed, kept
        {"\xEF\xBF\xBD", fffd},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.written);
        const std::string line = JsonString(row.text);
        EXPECT_EQ(line, "\"" + row.written + "\"");
        const std::optional<Value> read = Member(line);
        ASSERT_TRUE(read) << "the strict reader refuses the line";
        EXPECT_EQ(JsonString(read->string), line); // read back as written
    }
    // A whole event with such a text in it reads back, its other members intact.
    ResultEvent r;
    r.command = Command::Probe;
    r.outcome = Outcome::PortError;
    r.exit = ExitCodeOf(Outcome::PortError);
    r.port = "rfc2217://127.0.0.1:1";
    r.detail = "TCP connect failed: Conex\xE3o recusada. (WSA error 10061)";
    const std::optional<Event> read = ParseEvent(Json(r));
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<ResultEvent>(*read));
    EXPECT_EQ(std::get<ResultEvent>(*read).outcome, Outcome::PortError);
    EXPECT_EQ(std::get<ResultEvent>(*read).detail,
              "TCP connect failed: Conex" + fffd + "o recusada. (WSA error 10061)");
}

// A line from some other writer: a missing or mistyped member reads as empty or as the event's
// "none", never as a refusal, except for the members a result cannot do without.
TEST(JsonReadTest, ParseEventTakesEachMemberAsTheQtReaderDid) {
    const auto detected = [](const std::string& members) {
        const std::optional<Event> e = ParseEvent(R"({"event":"detected")" + members + "}");
        return e ? std::get<DetectedEvent>(*e) : DetectedEvent{"refused", "", "", false, 99U};
    };
    struct SpeedRow {
        std::string members;
        bool asked;
        std::optional<std::uint32_t> speed;
    };
    const SpeedRow speeds[] = {
        {"", false, std::nullopt},
        {R"(,"speed":null)", true, std::nullopt},
        {R"(,"speed":"115200")", true, std::nullopt},
        {R"(,"speed":[115200])", true, std::nullopt},
        {R"(,"speed":115200)", true, 115200U},
        {R"(,"speed":115200.0)", true, 115200U},
        {R"(,"speed":1.5)", true, 0U},        // a number, but not whole
        {R"(,"speed":4294967296)", true, 0U}, // modulo 2^32, as the cast was
        {R"(,"speed":-1)", true, UINT32_MAX},
        {R"(,"speed":1,"speed":null)", true, std::nullopt}, // the last one counts
    };
    for (const SpeedRow& row : speeds) {
        SCOPED_TRACE(row.members);
        const DetectedEvent e = detected(row.members);
        EXPECT_EQ(e.port, "");
        EXPECT_EQ(e.speedAsked, row.asked);
        EXPECT_EQ(e.speed, row.speed);
    }
    EXPECT_EQ(detected(R"(,"port":7,"version":null,"identity":"ab")").identity, "ab");

    struct BoxRow {
        std::string members;
        int box;
        std::optional<bool> answer;
    };
    const BoxRow boxes[] = {
        {"", 0, std::nullopt},
        {R"(,"box":3,"answer":"yes")", 3, true},
        {R"(,"box":3.0,"answer":"no")", 3, false},
        {R"(,"box":3.5,"answer":null)", 0, false},
        {R"(,"box":"3","answer":"YES")", 0, false},
        {R"(,"box":-2,"answer":true)", -2, false},
        {R"(,"box":1e10)", 0, std::nullopt},
    };
    for (const BoxRow& row : boxes) {
        SCOPED_TRACE(row.members);
        const std::optional<Event> e = ParseEvent(R"({"event":"box")" + row.members + "}");
        ASSERT_TRUE(e && std::holds_alternative<BoxEvent>(*e));
        EXPECT_EQ(std::get<BoxEvent>(*e).box, row.box);
        EXPECT_EQ(std::get<BoxEvent>(*e).answer, row.answer);
    }

    const std::optional<Event> progress =
        ParseEvent(R"({"total":"171","done":-1,"port":"COM1","event":"progress"})");
    ASSERT_TRUE(progress && std::holds_alternative<ProgressEvent>(*progress));
    EXPECT_EQ(Fields(std::get<ProgressEvent>(*progress)),
              Fields(ProgressEvent{"COM1", UINT32_MAX, 0}));

    const std::string result = R"({"event":"result","command":"update","outcome":"updated",)"
                               R"("printer_state":"normal")";
    struct ResultRow {
        std::string members;
        bool read;
        int exit, box, errorCode;
        double seconds;
    };
    const ResultRow results[] = {
        {R"(,"exit":0)", true, 0, -1, -1, 0},
        {R"(,"exit":6,"box":null,"error_code":3,"seconds":52.3)", true, 6, -1, 3, 52.3},
        {R"(,"exit":2.5,"box":1e10,"error_code":"3","seconds":"52")", true, 0, 0, -1, 0},
        {R"(,"exit":7,"seconds":12)", true, 7, -1, -1, 12},
        {R"(,"exit":"0")", false, 0, 0, 0, 0},
        {R"(,"exit":null)", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const ResultRow& row : results) {
        SCOPED_TRACE(row.members);
        const std::optional<Event> e = ParseEvent(result + row.members + "}");
        ASSERT_EQ(e.has_value(), row.read);
        if (!e)
            continue;
        const auto& r = std::get<ResultEvent>(*e);
        EXPECT_EQ(std::tie(r.exit, r.box, r.errorCode, r.seconds),
                  std::tie(row.exit, row.box, row.errorCode, row.seconds));
    }

    // Not one of a worker's events.
    for (
        const std::string line :
        {"", "{}", R"({"event":"summary","exit":0,"printers":[]})", R"({"event":"Box"})",
         R"({"event":["box"]})", R"([{"event":"box"}])", R"({"event":"box")",
         R"({"event":"box"} x)", R"({"event":"detected\u0000"})",
         R"({"event":"result","command":"flash","outcome":"updated","printer_state":"normal","exit":0})"}) {
        EXPECT_FALSE(ParseEvent(line)) << line;
    }
}

} // namespace

// What the command line shows: lines for a person (a progress bar on a terminal, a plain line
// every 10 % elsewhere), or one JSON object per line for a script (--json).
//
// JSON events, each with "event" first:
//   {"event":"detected","port":"COM1","version":"02.50.00","identity":"<38 hex digits>",
//    "speed":115200}                                   speed only from probe, null: no reply
//   {"event":"box","port":"COM1","box":3,"caption":"Confirmação",
//    "text":"Confirma atualização?","answer":"yes"}    answer only for Yes/No boxes
//   {"event":"progress","port":"COM1","done":17,"total":171}  at 0, every 10 % and at the end
//   {"event":"result","command":"update","port":"COM1","outcome":"updated","exit":0,
//    "version_before":"02.50.00","box":12,"error_code":null,"may_be_in_update_mode":false,
//    "detail":"","seconds":52.3}
#pragma once

#include "update/UpdateProcedure.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

struct Detected {
    std::string port;
    std::string version;                // UTF-8
    std::string identity;               // hex
    bool speedAsked = false;            // probe asks for the transfer speed
    std::optional<std::uint32_t> speed; // empty: no reply to the speed query
};

struct Result {
    std::string command; // probe or update
    std::string port;
    std::string outcome; // found, updated, already-current, declined, too-old, test-image,
                         // try-again, transfer-error, no-printer, port-error
    std::string detail;  // why, for no-printer and port-error
    std::string versionBefore;
    int exit = 0;
    int box = -1;       // the box that ended the update, -1 for none
    int errorCode = -1; // n of "Erro ao transferir arquivo [n].", -1 for none
    bool mayBeInUpdateMode = false;
};

class Output {
public:
    // `port` labels the JSON events, so that the lines of several printers can be told apart.
    Output(bool json, bool terminal, std::string port)
        : m_json(json), m_terminal(terminal), m_port(std::move(port)) {}

    void Note(const std::string& text); // a person only
    void Hint(const std::string& text); // a person only, on stderr
    void Detected(const ::Detected& d);
    // A box as a line ("Caption: text"); `answer` for a Yes/No box answered without asking.
    void Box(const UpdateMessage& message, std::optional<bool> answer);
    // Asks a Yes/No box on the terminal; No when stdin ends.
    bool Ask(const UpdateMessage& message);
    void Waiting();
    void BeginProgress(std::uint32_t total);
    void Progress(std::uint32_t done, std::uint32_t total);
    void EndProgress();
    void Result(const ::Result& r);

private:
    void EndBar();
    void Print(const std::string& line); // one line on stdout, flushed

    bool m_json;
    bool m_terminal;
    std::string m_port;
    bool m_barOpen = false; // a progress bar awaits its line break
    int m_lastTenth = -1;   // last 10 % step printed
    std::uint32_t m_total = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_blocksStart = m_start;
};

// The "result" event of `r` as one JSON line; `seconds` is already formatted.
std::string ResultJson(const Result& r, const std::string& seconds);
// A JSON string literal for `text` (UTF-8 in, escapes for quotes, backslashes and controls).
std::string JsonString(const std::string& text);
// Text from the printer made safe for a terminal: control characters become '?'.
std::string Printable(const std::string& text);
// The box text as one line: its line breaks become single spaces.
std::string OneLine(const std::string& text);
